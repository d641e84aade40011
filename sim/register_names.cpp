#include "register_names.h"

#include <algorithm>
#include <cctype>

namespace vsim {

const std::vector<RegisterName>& RegisterNames() {
    static const std::vector<RegisterName> names = [] {
        std::vector<RegisterName> v = {
#include "register_names.inc"
        };
        std::sort(v.begin(), v.end(),
                  [](const RegisterName& a, const RegisterName& b) { return a.index < b.index; });
        return v;
    }();
    return names;
}

namespace {

constexpr const char* kPrefix = "RGF_";

// A name as it is compared: upper case, without the RGF_ prefix.
std::string key(const std::string& name) {
    std::string k = name;
    for (char& c : k) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (k.rfind(kPrefix, 0) == 0) {
        k.erase(0, 4);
    }
    return k;
}

// The edit distance: letters inserted, removed or changed to turn a into b.
size_t distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<int> RegisterIndex(const std::string& name) {
    const std::string k = key(name);
    if (k.empty()) {
        return std::nullopt;
    }
    for (const RegisterName& r : RegisterNames()) {
        if (k == key(r.name)) {
            return r.index;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ClosestRegisterNames(const std::string& name, size_t max) {
    const std::string k = key(name);
    // Near enough to be a slip: at most a third of the letters differ.
    const size_t limit = std::max<size_t>(1, k.size() / 3);
    std::vector<std::pair<size_t, const char*>> near;
    for (const RegisterName& r : RegisterNames()) {
        const size_t d = distance(k, key(r.name));
        if (d <= limit) {
            near.emplace_back(d, r.name);
        }
    }
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < near.size() && i < max; ++i) {
        out.push_back(near[i].second);
    }
    return out;
}

const char* FaultName(int code) {
    struct Fault {
        int code;
        const char* name;
    };
    static const Fault kFaults[] = {
#include "fault_names.inc"
    };
    for (const Fault& f : kFaults) {
        if (f.code == code) {
            return f.name;
        }
    }
    return nullptr;
}

}  // namespace vsim
