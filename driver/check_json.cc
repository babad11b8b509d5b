#include "driver/check_json.h"

#include "convert/catalogue.h"
#include "driver/checker.h"

#if ORVANE_JSON_REPORT
#include <nlohmann/json.hpp>
#endif

namespace orvane {

std::string Latin1(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

#if ORVANE_JSON_REPORT

namespace {

// The fields in the order the manual page gives them.
using Json = nlohmann::ordered_json;

// A file the finding is about, or null.
Json PathOrNull(const std::string& path) { return path.empty() ? Json(nullptr) : Json(Latin1(path)); }

Json FilesOf(const std::vector<ReportedFile>& files) {
  Json list = Json::array();
  for (const ReportedFile& file : files) {
    list.push_back({{"path", Latin1(file.path)},
                    {"records", file.records ? Json(*file.records) : Json(nullptr)},
                    {"record_size", file.record_size}});
  }
  return list;
}

Json StepsOf(const CheckReport& report) {
  Json steps = Json::array();
  for (const ReportedStep& step : report.steps) {
    Json conversions = Json::array();
    for (const ReportedConversion& conversion : step.conversions) {
      conversions.push_back({{"title", Latin1(conversion.title)},
                             {"reads", FilesOf(conversion.reads)},
                             {"writes", FilesOf(conversion.writes)}});
    }
    steps.push_back(
        {{"from", Latin1(step.from)}, {"to", Latin1(step.to)}, {"conversions", conversions}});
  }
  return steps;
}

Json DiskOf(const CheckReport& report) {
  Json disk = Json::array();
  for (const ReportedDisk& need : report.disk) {
    disk.push_back({{"directory", Latin1(need.directory)},
                    {"needed", need.needed},
                    {"available", need.available ? Json(*need.available) : Json(nullptr)}});
  }
  return disk;
}

Json FindingsOf(const Checker& checker, Json* warnings) {
  Json problems = Json::array();
  for (const Checker::Finding& problem : checker.problems()) {
    problems.push_back({{"text", Latin1(problem.text)},
                        {"blocking", problem.blocks},
                        {"path", PathOrNull(problem.path)}});
  }
  *warnings = Json::array();
  for (size_t i = 0; i < checker.warnings().size(); ++i) {
    warnings->push_back({{"text", Latin1(checker.warnings()[i])},
                         {"path", PathOrNull(checker.warning_paths()[i])}});
  }
  return problems;
}

void Write(std::ostream& out, const Json& document) { out << document.dump(2) << '\n'; }

}  // namespace

bool JsonReportAvailable() { return true; }

void WriteJsonReport(std::ostream& out, const std::string& revision, const CheckReport& report,
                     const Checker& checker) {
  Json warnings;
  Json problems = FindingsOf(checker, &warnings);
  Write(out, {{"revision", Latin1(revision)},
              {"latest", kLatestRevision},
              {"steps", StepsOf(report)},
              {"disk", DiskOf(report)},
              {"problems", problems},
              {"warnings", warnings},
              {"would_start", !checker.Blocked()}});
}

void WriteJsonError(std::ostream& out, const std::string& error) {
  Write(out, {{"revision", nullptr},
              {"latest", kLatestRevision},
              {"error", Latin1(error)},
              {"would_start", false}});
}

#else

bool JsonReportAvailable() { return false; }
void WriteJsonReport(std::ostream&, const std::string&, const CheckReport&, const Checker&) {}
void WriteJsonError(std::ostream&, const std::string&) {}

#endif

}  // namespace orvane
