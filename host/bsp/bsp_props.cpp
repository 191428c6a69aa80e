// Static props: the game lump's records as the prop_static entities a map file holds.
#include "bsp/bsp_detail.hpp"

#include "core/qvl_core.h"
#include "keyvalues/vdf.h"

#include <cstring>
#include <string>
#include <vector>

namespace qvl::bsp {

namespace f = bsp_format;

namespace {

std::string triple(const float v[3]) {
    std::string text;
    for (int k = 0; k < 3; ++k) {
        if (k) text += ' ';
        append_number(text, v[k]);
    }
    return text;
}

} // namespace

// Walks the lump in its stored order: name count, names, leaf count, leaves, prop count, then
// records up to the end. A refusal halfway leaves entities already added under `root`;
// read_compiled_map frees the whole tree then.
prop_counts read_static_props(map_file& file, vdf_node* root) {
    const auto lump = file.find_game_lump(f::kStaticPropsId);
    if (!lump) return {};
    const int32_t version = lump->version;
    // An unknown version is not treated as damage: the map still opens, with no props. The range
    // also guards the index into kPropSizes below.
    if (version < f::kPropMinVersion || version > f::kPropMaxVersion) {
        log_warn("Static props of version %d are not read (versions %d to %d are); the map is drawn "
                 "without them\n",
                 version, f::kPropMinVersion, f::kPropMaxVersion);
        return {version, 0};
    }
    const bytes data = lump->data;
    const std::string what = "the static prop lump (version " + std::to_string(version) + ")";
    reader r(data);
    const int32_t names = r.read<int32_t>();
    // The sign is tested before the count is cast to unsigned, where -1 would become a huge
    // number. Name lookups in the loop rely on this bound.
    if (!r.ok() || names < 0 || !fits(data.size(), 4, names, f::kPropNameSize))
        refuse(what + " lists more model names than it holds");
    const uint64_t names_at = 4;
    r.skip(static_cast<uint64_t>(names) * f::kPropNameSize);
    const int32_t leaves = r.read<int32_t>();
    // The leaf list is only stepped over; nothing here uses it.
    if (!r.ok() || leaves < 0 || !r.skip(static_cast<uint64_t>(leaves) * f::kPropLeafSize))
        refuse(what + " lists more leaves than it holds");
    const int32_t count = r.read<int32_t>();
    if (!r.ok() || count < 0) refuse(what + " ends before its prop count");
    const uint64_t records_at = r.position();
    const uint64_t room = r.remaining();

    // The record size is the version's, checked against what the lump holds.
    const f::prop_sizes sizes = f::kPropSizes[version - f::kPropMinVersion];
    // Some versions have a second possible size, tried only when the first does not fill the room
    // exactly. If the sizes were 72 and 76, 10 props in 760 bytes would miss 720 and take 76. With
    // no props, only an empty remainder passes.
    uint64_t size = sizes.size;
    if (static_cast<uint64_t>(count) * size != room && sizes.other &&
        static_cast<uint64_t>(count) * sizes.other == room)
        size = sizes.other;
    if (static_cast<uint64_t>(count) * size != room)
        refuse(what + " holds " + std::to_string(room) + " bytes for " + std::to_string(count) +
               " props of " + std::to_string(sizes.size) +
               (sizes.other ? " or " + std::to_string(sizes.other) : std::string()) + " bytes");

    for (int32_t i = 0; i < count; ++i) {
        // The exact fit above keeps every record inside the lump, which is why the reads below are
        // dereferenced without a test.
        const int64_t o = static_cast<int64_t>(records_at + static_cast<uint64_t>(i) * size);
        float origin[3], angles[3];
        for (int k = 0; k < 3; ++k) {
            origin[k] = *read_at<float>(data, o + f::kPropOrigin + 4 * k);
            angles[k] = *read_at<float>(data, o + f::kPropAngles + 4 * k);
        }
        const uint16_t type = *read_at<uint16_t>(data, o + f::kPropType);
        // The index is unsigned, so only the upper end needs a test; with no names listed, the
        // first prop is refused.
        if (type >= names)
            refuse(what + ": prop " + std::to_string(i) + " names model " + std::to_string(type) + " of " +
                   std::to_string(names));
        const auto* name = reinterpret_cast<const char*>(data.data() + names_at + type * f::kPropNameSize);
        vdf_node* e = vdf_create_node(root, "entity");
        vdf_kv_append(e, "classname", "prop_static");
        // A name may fill its whole field with no terminating zero, so the length is capped at the
        // field size and the copy supplies the terminator.
        vdf_kv_append(e, "model", std::string(name, strnlen(name, f::kPropNameSize)).c_str());
        vdf_kv_append(e, "origin", triple(origin).c_str());
        vdf_kv_append(e, "angles", triple(angles).c_str());
        vdf_kv_append(e, "skin", std::to_string(*read_at<int32_t>(data, o + f::kPropSkin)).c_str());
        vdf_kv_append(e, "solid", std::to_string(*read_at<uint8_t>(data, o + f::kPropSolid)).c_str());
        // Older versions get no uniformscale key, nor do records that end before the field.
        if (version >= 11 && size > static_cast<uint64_t>(f::kPropScale)) {
            std::string scale;
            append_number(scale, *read_at<float>(data, o + f::kPropScale));
            vdf_kv_append(e, "uniformscale", scale.c_str());
        }
    }
    return {version, static_cast<uint32_t>(count)};
}

} // namespace qvl::bsp
