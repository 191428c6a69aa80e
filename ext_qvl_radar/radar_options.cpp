// The radar's -x keys: one table holds each key's name, values, default, meaning and parser; the
// parsing, the messages and the list that --help shows all read it.
#include "radar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace radar {

namespace {

// Parses a whole decimal number; false for empty text, trailing characters or a non-finite value.
bool parse_number(std::string_view text, float& out) {
    // strtod needs a terminated string and a string_view has none, so the text is copied; 63
    // characters leave room for the terminator in the 64-byte buffer.
    if (text.empty() || text.size() > 63) return false;
    char buffer[64];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    char* end = nullptr;
    const double v = std::strtod(buffer, &end);
    // The end must land on the last copied character, so "12abc" is refused while "1e3" passes as
    // 1000. The 1e9 limit keeps the value well inside what a float can hold.
    if (end != buffer + text.size() || !std::isfinite(v) || std::fabs(v) > 1e9) return false;
    out = static_cast<float>(v);
    return true;
}

// Each call starts the list afresh, so a later sections option replaces an earlier one instead of
// adding to it. "auto" leaves the list empty and sets only the flag.
bool parse_sections(std::string_view value, options& out) {
    std::vector<float>& z = out.sections;
    z.clear();
    out.auto_sections = value == "auto";
    if (out.auto_sections) return true;
    while (true) {
        const size_t comma = value.find(',');
        float height = 0;
        // With no comma left, the piece is the whole rest. An empty piece is refused by
        // parse_number, which rules out "", "1,,2" and a trailing comma.
        if (!parse_number(value.substr(0, comma), height)) return false;
        z.push_back(height);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    // Sorting lets heights be given in any order and puts equal ones side by side: "128,0,128"
    // becomes 0, 128, 128 and is refused. The comparison is between floats, so two texts that
    // round to the same float count as equal.
    std::sort(z.begin(), z.end());
    return std::adjacent_find(z.begin(), z.end()) == z.end();
}

// A key of two choices: `yes` sets the flag, `no` clears it.
template <bool options::*Flag>
bool choice(std::string_view value, std::string_view yes, std::string_view no, options& out) {
    // A value that is neither word leaves the flag as it was.
    if (value != yes && value != no) return false;
    out.*Flag = value == yes;
    return true;
}

// A null refusal selects the message about distinct heights in parse_options.
struct key_entry {
    qvl_ext_key shown;
    bool (*parse)(std::string_view value, options& out);
    const char* refusal; // what the message says the key takes
};

// The one list of the radar's keys.
const key_entry kKeys[] = {
    {{"sections", "Z1,Z2,...|auto", "",
      "vertical sections split at those heights (auto: between the storeys the walk reached), each a picture "
      "of its own"},
     parse_sections,
     nullptr},
    {{"skybox", "keep|leave", "leave", "keep the 3D skybox in the fit and the picture"},
     [](std::string_view v, options& o) { return choice<&options::keep_skybox>(v, "keep", "leave", o); },
     "keep or leave"},
    {{"reach", "on|off|strict", "on",
      "show only what players reach from the spawns (strict: even when that is under a tenth of the floors)"},
     [](std::string_view v, options& o) {
         if (v != "on" && v != "off" && v != "strict") return false;
         // Both flags are set each time, so reach=on after reach=strict turns the strict mode off
         // again.
         o.reach = v != "off";
         o.strict_reach = v == "strict";
         return true;
     },
     "on, off or strict"},
    {{"outside", "remove|keep", "remove", "leave out the faces looking into the void"},
     [](std::string_view v, options& o) { return choice<&options::remove_outside>(v, "remove", "keep", o); },
     "remove or keep"},
    {{"gbuffer", "1|0", "0", "also write O_radar_all.pfm and .tga of what the pictures show"},
     [](std::string_view v, options& o) { return choice<&options::gbuffer>(v, "1", "0", o); },
     "1 or 0"},
};

constexpr int32_t kKeyCount = static_cast<int32_t>(sizeof kKeys / sizeof kKeys[0]);

// Gives "sections=Z1,Z2,...|auto skybox=keep|leave" and so on, in table order.
std::string known_keys() {
    std::string list;
    for (const key_entry& k : kKeys) {
        if (!list.empty()) list += ' ';
        list += std::string(k.shown.key) + "=" + k.shown.values;
    }
    return list;
}

} // namespace

// Options apply in order, so the last of a repeated key wins, and the first bad one ends the
// parsing with the earlier ones already stored in out. The default texts in kKeys are not applied
// here: a key that is not given keeps the value the caller put in out.
bool parse_options(const qvl_api& api, options& out) {
    const int32_t count = api.ext_option_count < 0                     ? 0
                          : api.ext_option_count > QVL_MAX_EXT_OPTIONS ? QVL_MAX_EXT_OPTIONS
                                                                       : api.ext_option_count;
    for (int32_t i = 0; i < count; ++i) {
        const char* text = api.ext_options[i];
        if (!text) continue;
        const std::string_view option(text);
        // Only the first '=' splits. Without one, the whole text is the key and the value is
        // empty, which every parser in the table refuses.
        const size_t equals = option.find('=');
        const std::string_view key = option.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? "" : option.substr(equals + 1);
        const key_entry* entry = nullptr;
        for (const key_entry& k : kKeys) {
            if (key == k.shown.key) entry = &k;
        }
        if (!entry) {
            log_error("qvl_radar does not know the option '%s'; known options: %s\n", text,
                      known_keys().c_str());
            return false;
        }
        if (!entry->parse(value, out)) {
            if (entry->refusal)
                log_error("qvl_radar: '%s' is not usable; %s takes %s\n", text, entry->shown.key,
                          entry->refusal);
            else
                log_error("qvl_radar: '%s' is not a list of distinct heights (%s=%s)\n", text,
                          entry->shown.key, entry->shown.values);
            return false;
        }
    }
    // N heights cut the level into N + 1 sections; "auto" has an empty list here and counts as
    // one.
    if (out.sections.size() + 1 > kMaxSections) {
        log_error("qvl_radar: -x sections gives %zu sections; the game shows at most %zu (%zu heights)\n",
                  out.sections.size() + 1, kMaxSections, kMaxSections - 1);
        return false;
    }
    return true;
}

} // namespace radar

extern "C" {

const qvl_ext_key* qvl_ext_keys(int32_t* count);

// The shown parts lie between parsers in kKeys, so they are copied into one contiguous array. It
// is static: the pointer stays valid after the call and the caller must not free it.
const qvl_ext_key* qvl_ext_keys(int32_t* count) {
    static qvl_ext_key shown[radar::kKeyCount];
    for (int32_t i = 0; i < radar::kKeyCount; ++i) shown[i] = radar::kKeys[i].shown;
    if (count) *count = radar::kKeyCount;
    return shown;
}

} // extern "C"
