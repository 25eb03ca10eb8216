// The Prometheus writer every metrics file goes through: label values escaped so that no name can
// break a line or a label, a fixed buffer that refuses a text it cannot hold whole, and a string
// that holds any.
#include "report/metrics_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MetricsText, FamiliesAndSamplesWithEscapedLabels) {
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {
      {"can0", "can0"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    std::string text;
    metrics_text m = metrics_into(&text);
    metrics_labels l;
    metrics_label(&l, "interface", c.value);
    metrics_label(&l, "direction", "rx");
    metrics_family(&m, "x_total", "counter", "Things.");
    metrics_sample(&m, "x_total", l, "%d", 3);
    EXPECT_EQ(metrics_end(&m), text.size());
    EXPECT_EQ(text, std::string("# HELP x_total Things.\n# TYPE x_total counter\nx_total{interface=\"") + c.shown +
                        "\",direction=\"rx\"} 3\n")
        << (c.value != nullptr ? c.value : "null");
  }
}

TEST(MetricsText, AValueIsCutToItsRoomAndAFullBufferGivesNothing) {
  metrics_labels l;
  metrics_label(&l, "v", "\"\"\"", 4);  // room for one escaped quote and a half
  EXPECT_STREQ(l.text, "v=\"\\\"\"");
  char buf[64];
  metrics_text m = metrics_into(buf, sizeof(buf));
  metrics_family(&m, "a_gauge", "gauge", "A gauge.");
  const size_t fits = metrics_end(&m);
  EXPECT_EQ(std::string(buf, fits), "# HELP a_gauge A gauge.\n# TYPE a_gauge gauge\n");
  metrics_sample(&m, "a_gauge", l, "%s", "a value longer than what is left of the buffer");
  EXPECT_EQ(metrics_end(&m), 0u);
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
