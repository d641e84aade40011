// The C entry points of the loadable node unit; only these are visible
// outside the shared object.
#include "node_unit.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "node.h"

struct VelkorNodeUnit {
    std::unique_ptr<vsim::Node> node;
};

namespace {
void copyOut(const std::string& text, char* buf, size_t len) {
    if (buf == nullptr || len == 0) {
        return;
    }
    const size_t n = std::min(text.size(), len - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}
}  // namespace

#define VELKOR_UNIT_EXPORT extern "C" __attribute__((visibility("default")))

VELKOR_UNIT_EXPORT VelkorNodeUnit* velkor_unit_create(int argc, const char* const* argv, char* err,
                                                      size_t errLen) {
    std::string e;
    bool help = false;
    const auto opts = vsim::ParseOptions(argc, argv, &e, &help);
    if (!opts || help) {
        copyOut(opts ? std::string("--help is not a node option") : e, err, errLen);
        return nullptr;
    }
    auto unit = std::make_unique<VelkorNodeUnit>();
    unit->node = std::make_unique<vsim::Node>(*opts);
    if (!unit->node->open(&e)) {
        copyOut(e, err, errLen);
        return nullptr;
    }
    unit->node->boot();
    return unit.release();
}

VELKOR_UNIT_EXPORT void velkor_unit_run(VelkorNodeUnit* unit, uint64_t untilNs) {
    unit->node->run(untilNs, nullptr);
}

VELKOR_UNIT_EXPORT uint64_t velkor_unit_now(VelkorNodeUnit* unit) {
    return unit->node->mcu().now();
}

VELKOR_UNIT_EXPORT void velkor_unit_finish(VelkorNodeUnit* unit) {
    unit->node->finish();
}

VELKOR_UNIT_EXPORT size_t velkor_unit_json(VelkorNodeUnit* unit, char* buf, size_t len) {
    const std::string j = unit->node->json();
    copyOut(j, buf, len);
    return j.size();
}

VELKOR_UNIT_EXPORT void velkor_unit_destroy(VelkorNodeUnit* unit) {
    delete unit;
}
