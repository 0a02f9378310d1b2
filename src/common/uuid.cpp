#include "common/uuid.h"

#include <array>
#include <cstring>

#include <sys/random.h>
#include <uuid/uuid.h>

namespace tessaroke::common {

namespace {

// The kernel's random bytes, fetched for sixteen ids at once: the library's own random path
// costs half a dozen system calls per id, one call per id is still one per row, and a scan
// records thousands of rows. 256 bytes is the most one call gives whole, never cut short by a
// signal. False when the kernel gave none.
bool random_id(uuid_t id) {
    struct Pool {
        std::array<unsigned char, 256> bytes;
        std::size_t used = 256;
    };
    thread_local Pool pool;
    if (pool.used == pool.bytes.size()) {
        if (::getrandom(pool.bytes.data(), pool.bytes.size(), 0) != static_cast<ssize_t>(pool.bytes.size())) {
            return false;
        }
        pool.used = 0;
    }
    std::memcpy(id, pool.bytes.data() + pool.used, sizeof(uuid_t));
    pool.used += sizeof(uuid_t);
    return true;
}

}  // namespace

std::string new_uuid_v4() {
    uuid_t id;
    if (random_id(id)) {
        id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
        id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // the RFC 4122 variant
    } else {
        uuid_generate_random(id);
    }
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::string name_based_uuid(std::string_view name) {
    // Fixed for all time: changing it would change every derived id.
    static const uuid_t kNamespace = {0x6f, 0x1c, 0x2e, 0x8a, 0x4b, 0x3d, 0x4e, 0x71,
                                      0x9a, 0x05, 0x2c, 0x7e, 0x51, 0xd3, 0x88, 0x19};
    uuid_t id;
    uuid_generate_sha1(id, kNamespace, name.data(), name.size());
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace tessaroke::common
