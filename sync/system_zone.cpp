#include "sync/system_zone.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr const char *zone_folder = "/usr/share/zoneinfo/";
constexpr const char *system_zone_file = "/etc/localtime";
constexpr size_t zone_limit = 64; // bytes of a zone text

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Letters, digits and the few signs zone names and rules use; no space, no
// quote, nothing a shell or a path could read as more.
bool zone_characters(const char *text) {
    for (const char *c = text; *c != '\0'; ++c)
        if (!isalnum(static_cast<unsigned char>(*c)) && strchr("+-:,./<>_", *c) == nullptr)
            return false;
    return true;
}

// No "." or ".." part and no empty one: the path means what it says.
bool plain_parts(const std::string &path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// The file a path ends at, when it is a regular file inside the zone folder
// (or the system's own zone file itself, when that is no link).
bool canonical_zone_file(const std::string &path, std::string *zone) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return false;
    struct stat status {};
    if (stat(resolved, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    const std::string found(resolved);
    if (!starts_with(found, zone_folder) && found != system_zone_file)
        return false;
    *zone = found;
    return true;
}

} // namespace

bool system_zone(const char *tz, std::string *zone) {
    if (strlen(tz) > zone_limit || !zone_characters(tz))
        return false;
    const bool colon = tz[0] == ':';
    const std::string text(colon ? tz + 1 : tz);
    if (text == system_zone_file)
        return canonical_zone_file(text, zone);
    if (starts_with(text, zone_folder))
        return plain_parts(text.substr(strlen(zone_folder))) && canonical_zone_file(text, zone);
    if (text.empty() || text[0] == '/' || !plain_parts(text))
        return false;
    // "Area/City", with or without its colon: a file of the zone folder.
    if (colon || text.find('/') != std::string::npos)
        return canonical_zone_file(zone_folder + text, zone);
    // A rule or a bare name stays as it is written: the hand-off reads its
    // "GMT" offset from it, and glibc finds a bare name in the zone folder
    // alone.
    *zone = text;
    return true;
}
