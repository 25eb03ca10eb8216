// The attribute index on any run of bytes, with any highest type.
// Input: one byte for the highest type indexed (0 to 70), then the run.
#include <vector>

#include "canlink/netlink.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in{data, size};
  const int max = in.byte() % 71;
  std::vector<char> run(in.data, in.data + in.size);
  const char* begin = run.data();
  const int len = static_cast<int>(run.size());

  const struct rtattr* tb[71];
  static const struct rtattr stale = {};
  for (auto& slot : tb) slot = &stale;
  parse_rtattr(tb, max, reinterpret_cast<const struct rtattr*>(begin), len);

  for (int type = 0; type <= 70; type++) {
    if (type > max) {
      FUZZ_CHECK(tb[type] == &stale);  // nothing past max is written
      continue;
    }
    const struct rtattr* a = tb[type];
    if (!a) continue;
    // Every indexed attribute lies wholly inside the run, at an aligned offset, with its type.
    const char* at = reinterpret_cast<const char*>(a);
    FUZZ_CHECK(at >= begin && at + sizeof(struct rtattr) <= begin + len);
    FUZZ_CHECK((at - begin) % RTA_ALIGNTO == 0);
    struct rtattr h = rta_header(a);
    FUZZ_CHECK(h.rta_type == type);
    FUZZ_CHECK(h.rta_len >= sizeof h && at + h.rta_len <= begin + len);
    FUZZ_CHECK(rta_payload_len(a) >= 0);
  }
  return 0;
}
