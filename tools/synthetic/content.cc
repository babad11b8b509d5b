/*
 * Makes up the texts and stamps of a synthetic board from short word lists and a caller's random
 * stream. The functions return plain strings or a packed stamp and keep no state of their own;
 * PutText is the step that puts a text in a record and sometimes spoils its length byte. Each draw
 * moves the stream on, so adding, dropping or reordering one changes the values drawn after it.
 * DateText and DosStamp mix in the odd cases that date conversions have to cope with.
 */
#include "tools/synthetic/content.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace orvane::synthetic {

namespace {

using List = std::span<const std::string_view>;

// The count in each list's type must match its entries: more will not compile, and fewer would
// leave empty texts at the end for a pick to return.
constexpr std::array<std::string_view, 40> kFirstNames = {
    "James",  "Mary",   "John",    "Patricia", "Robert", "Jennifer", "Michael", "Linda",
    "David",  "Susan",  "William", "Karen",    "Joseph", "Lisa",     "Thomas",  "Nancy",
    "Carlos", "Maria",  "Ahmed",   "Fatima",   "Wei",    "Mei",      "Ivan",    "Olga",
    "Pierre", "Claire", "Hans",    "Ingrid",   "Kenji",  "Yuki",     "Lars",    "Sigrid",
    "Tomas",  "Eva",    "Raj",     "Priya",    "Sean",   "Aoife",    "Marco",   "Giulia"};
constexpr std::array<std::string_view, 40> kLastNames = {
    "Smith",    "Johnson", "Williams", "Brown",  "Jones",    "Garcia", "Miller", "Davis",
    "Wilson",   "Moore",   "Taylor",   "Thomas", "Jackson",  "White",  "Harris", "Martin",
    "Thompson", "Lopez",   "Lee",      "Walker", "Hall",     "Allen",  "Young",  "King",
    "Wright",   "Scott",   "Green",    "Baker",  "Adams",    "Nelson", "Hill",   "Campbell",
    "Mueller",  "Rossi",   "Dubois",   "Novak",  "Kowalski", "Tanaka", "Ivanov", "Olsen"};
constexpr std::array<std::string_view, 32> kHandleParts = {
    "Night",  "Owl",   "Dark", "Star",  "Byte",  "Wolf",  "Cyber", "Ghost",
    "Zero",   "Cool",  "Blue", "Fire",  "Storm", "Pixel", "Modem", "Phreak",
    "Shadow", "Data",  "Iron", "Neon",  "Lazer", "Hawk",  "Rogue", "Turbo",
    "Silent", "Quick", "Echo", "Delta", "Omega", "Viper", "Flux",  "Baud"};
constexpr std::array<std::string_view, 16> kStreets = {
    "Oak Street", "Main Street", "Maple Avenue", "Cedar Lane", "Elm Drive",   "Pine Road",
    "Park Place", "Lake View",   "Hill Court",   "River Road", "Sunset Blvd", "Church St",
    "Mill Lane",  "High Street", "Station Road", "Forest Way"};
constexpr std::array<std::string_view, 20> kCities = {
    "Springfield, IL", "Portland, OR", "Austin, TX",  "Denver, CO",  "Boston, MA",
    "Seattle, WA",     "Tampa, FL",    "Madison, WI", "Raleigh, NC", "Tucson, AZ",
    "Toronto, ON",     "Leeds, UK",    "Lyon, FR",    "Hamburg, DE", "Oslo, NO",
    "Brno, CZ",        "Osaka, JP",    "Perth, WA",   "Cork, IE",    "Turin, IT"};
// Entries must start with a lower-case letter, since Words and ListedFileName capitalise by
// subtracting 'a' and adding 'A'.
constexpr std::array<std::string_view, 48> kWords = {
    "the",    "board", "files",   "message", "network", "system", "upload",  "door",
    "game",   "chat",  "ansi",    "art",     "sysop",   "modem",  "archive", "update",
    "new",    "old",   "classic", "retro",   "local",   "echo",   "mail",    "node",
    "weekly", "daily", "backup",  "utility", "driver",  "source", "code",    "demo",
    "music",  "text",  "image",   "patch",   "release", "beta",   "final",   "guide",
    "tips",   "help",  "welcome", "news",    "trade",   "swap",   "event",   "maint"};
constexpr std::array<std::string_view, 24> kTopics = {
    "General Chat",  "Programming",   "Retro Computing", "ANSI Art",     "Door Games",
    "Amiga",         "Commodore 64",  "Atari ST",        "Linux",        "Windows",
    "DOS Utilities", "Networking",    "Hardware",        "Music",        "Movies",
    "Books",         "Sports",        "Politics",        "Buy and Sell", "Sysop Corner",
    "Help Desk",     "Announcements", "Ham Radio",       "Electronics"};
// Extensions come in both cases, which gives the capital folding in ListedNameCheck something to
// do.
constexpr std::array<std::string_view, 12> kExtensions = {
    ".zip", ".ZIP", ".lzh", ".arj", ".txt", ".TXT", ".exe", ".gz", ".7z", ".rar", ".nfo", ".pdf"};

std::string_view PickWord(Random& rng, List list) { return rng.Pick(list); }

// The remainder turns a year into its last two digits: 2004 gives "04", 1998 gives "98".
std::string TwoDigits(int value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}

}  // namespace

std::string PersonName(Random& rng) {
  return std::string(PickWord(rng, kFirstNames)) + " " + std::string(PickWord(rng, kLastNames));
}

std::string Handle(Random& rng) {
  std::string handle(PickWord(rng, kHandleParts));
  handle += PickWord(rng, kHandleParts);
  if (rng.OneIn(2)) handle += std::to_string(rng.Below(1000));
  return handle;
}

std::string StreetAddress(Random& rng) {
  return std::to_string(1 + rng.Below(9999)) + " " + std::string(PickWord(rng, kStreets));
}

std::string CityState(Random& rng) { return std::string(PickWord(rng, kCities)); }

std::string ZipCode(Random& rng) {
  std::string zip = std::to_string(10000 + rng.Below(90000));
  return zip;
}

std::string PhoneNumber(Random& rng) {
  return std::to_string(200 + rng.Below(800)) + "-" + std::to_string(200 + rng.Below(800)) + "-" +
         std::to_string(1000 + rng.Below(9000));
}

std::string Password(Random& rng) {
  // The set has no l, I, O, 0 or 1, which are easily misread; lower-case o is in it.
  static constexpr std::string_view kChars =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string password;
  int length = rng.Between(4, 15);
  for (int i = 0; i < length; ++i) password += kChars[rng.Below(kChars.size())];
  return password;
}

std::string Words(Random& rng, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += PickWord(rng, kWords);
  }
  if (!text.empty() && rng.OneIn(2)) text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The number follows without a separator: Retro, _art, _v3, 417 and .zip give
// "Retro_art_v3417.zip". With the present lists the longest name has 28 characters.
std::string ListedFileName(Random& rng) {
  std::string name(PickWord(rng, kWords));
  if (rng.OneIn(2)) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  if (rng.OneIn(2)) name += std::string("_") + std::string(PickWord(rng, kWords));
  if (rng.OneIn(3)) name += std::string("_v") + std::to_string(1 + rng.Below(20));
  name += std::to_string(rng.Below(100000));
  return name + std::string(PickWord(rng, kExtensions));
}

std::string Topic(Random& rng) { return std::string(PickWord(rng, kTopics)); }

std::string AccessRule(Random& rng) {
  std::string rule = std::string("s") + std::to_string(10 * rng.Below(26));
  if (rng.OneIn(3)) rule += std::string(" f") + std::to_string(1 + rng.Below(8));
  return rule;
}

std::string NetAddress(Random& rng) {
  return std::to_string(1 + rng.Below(6)) + ":" + std::to_string(100 + rng.Below(900)) + "/" +
         std::to_string(rng.Below(1000));
}

std::string DateText(Random& rng) {
  // One draw out of 100 picks the form: 0 and 1 give an empty text, 2 the zero date, 3 blanks for
  // zeros, and the other 96 an ordinary date. DateTextDayNumber returns 0 for the first two forms.
  uint32_t kind = rng.Below(100);
  if (kind < 2) return "";
  if (kind < 3) return "00/00/00";
  int year = rng.Between(1985, 2019);
  int month = rng.Between(1, 12);
  // Stopping at 28 gives a date that exists in any month, February included.
  int day = rng.Between(1, 28);
  std::string text = TwoDigits(month) + "/" + TwoDigits(day) + "/" + TwoDigits(year);
  if (kind < 4) {  // blanks for leading zeros, as some editors stored them
    // Month and day start at characters 0 and 3: "03/07/04" becomes " 3/ 7/04", and the year keeps
    // its zero.
    if (text[0] == '0') text[0] = ' ';
    if (text[3] == '0') text[3] = ' ';
  }
  return text;
}

uint32_t DosStamp(Random& rng) {
  if (rng.OneIn(50)) return 0;
  uint32_t year = static_cast<uint32_t>(rng.Between(1990, 2024)) - 1980;
  uint32_t month = static_cast<uint32_t>(rng.Between(1, 12));
  uint32_t day = static_cast<uint32_t>(rng.Between(1, 28));
  uint32_t hour = rng.Below(24), minute = rng.Below(60), half_second = rng.Below(30);
  // Seven bits of years since 1980, four of month, five of day, five of hour, six of minute and
  // five of two-second units, the split that DosStampToUnix undoes. Midnight on 1 January 1990 is
  // 10, 1, 1, 0, 0, 0, or 337707008.
  return year << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | half_second;
}

void PutText(Bytes record, size_t offset, size_t capacity, const std::string& text, Random& rng,
             uint32_t damage_one_in) {
  PutStr(record, offset, capacity, std::string_view(text));
  // The length byte at offset is overwritten and the characters stay. A capacity of 30 gets a
  // length from 31 to 255; a capacity of 255 has no overlong value, so it is passed over without a
  // draw.
  if (capacity < 255 && rng.OneIn(damage_one_in)) {
    Put8(record, offset,
         static_cast<uint8_t>(rng.Between(static_cast<int32_t>(capacity) + 1, 255)));
  }
}

}  // namespace orvane::synthetic
