// Read + write of a document through our model, against pugixml's own parse (default flags)
// and save (into a string) of the same bytes, timed in alternating rounds of the same run (the
// best round of each side counts; rounds are timed in thread CPU time).
// Prints, per document: our throughput, the anchor's, and ours / anchor (higher is better).
//
// Usage: xml_bench [seconds per document, default 2]
//        xml_bench --calls N ours|anchor command|journal
//          runs one side N times untimed, for instruction counts under callgrind.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <pugixml.hpp>
#include <string>

#include "xml/xml.h"

namespace {

using Clock = std::chrono::steady_clock;

// A terminal command as a POS host posts it: declaration, indentation, attributes, entities.
std::string TerminalCommand() {
  return "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
         "<AUTHTRANSACTION task=\"payment\" operationType=\"1\" currency=\"978\" "
         "amount=\"1234\" terminalId=\"T0001\" merchantId=\"M-000042\">\r\n"
         "  <Order orderId=\"4711\" shift=\"12\" cashier=\"Anna &amp; Ben\">\r\n"
         "    <Item code=\"1001\" name=\"Caf\xE9 au lait\" qty=\"2\" price=\"350\"/>\r\n"
         "    <Item code=\"1002\" name=\"Croissant &quot;Paris&quot;\" qty=\"1\" "
         "price=\"280\"/>\r\n"
         "    <Item code=\"1003\" name=\"Water 0.5l\" qty=\"1\" price=\"254\"/>\r\n"
         "    <Comment>Table 7, please bring &lt;extra&gt; napkins</Comment>\r\n"
         "  </Order>\r\n"
         "  <xmlConfig ProtocolVersion=\"1\">\r\n"
         "    <Parameters>\r\n"
         "      <ConnTimeout>20</ConnTimeout>\r\n"
         "      <AuthTimeout>0</AuthTimeout>\r\n"
         "      <InitTimeout>30</InitTimeout>\r\n"
         "    </Parameters>\r\n"
         "  </xmlConfig>\r\n"
         "  <Receipt header=\"Thank you for your visit\" footer=\"See you soon\"/>\r\n"
         "  <Extra key=\"loyalty\" value=\"4000-1234-5678-9010\"/>\r\n"
         "  <Extra key=\"note\" value=\"paid by card at the counter\"/>\r\n"
         "</AUTHTRANSACTION>\r\n";
}

std::string LargeDocument(size_t at_least) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Journal>\r\n";
  for (int i = 0; text.size() < at_least; ++i) {
    const std::string n = std::to_string(i);
    text += "  <Entry id=\"" + n + "\" kind=\"sale\" amount=\"" + std::to_string(i * 37 % 10000) +
            "\">\r\n    <Text>line " + n +
            " &amp; more text for the journal</Text>\r\n"
            "    <Mark/>\r\n  </Entry>\r\n";
  }
  return text + "</Journal>\r\n";
}

struct StringWriter : pugi::xml_writer {
  std::string* out;
  explicit StringWriter(std::string* target) : out(target) {}
  void write(const void* data, size_t size) override {
    out->append(static_cast<const char*>(data), size);
  }
};

__attribute__((noinline)) size_t Ours(const std::string& input, std::string& out) {
  out.clear();
  auto document = quillet::xml::Read(input);
  quillet::xml::Write(*document, out);
  return out.size();
}

__attribute__((noinline)) size_t Anchor(const std::string& input, std::string& out) {
  out.clear();
  pugi::xml_document document;
  if (!document.load_buffer(input.data(), input.size())) std::abort();
  StringWriter writer(&out);
  document.save(writer);
  return out.size();
}

// The thread's CPU time: a round that the shared machine's scheduler interrupts is not charged
// for the time it waited.
double ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// CPU time per call of one round of `calls` calls, in nanoseconds.
template <typename F>
double NsPerCall(F&& run, int calls) {
  const double start = ThreadCpuNs();
  for (int i = 0; i < calls; ++i) run();
  return (ThreadCpuNs() - start) / calls;
}

void Measure(const char* label, const std::string& input, double seconds) {
  std::string out;
  size_t sink = Ours(input, out) + Anchor(input, out);  // warm up, check both run
  // Calibrate a round to about 2 ms.
  int calls = 1;
  while (NsPerCall([&] { sink += Ours(input, out); }, calls) * calls < 2e6) calls *= 2;
  double ours = 1e300;
  double anchor = 1e300;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ours = std::min(ours, NsPerCall([&] { sink += Ours(input, out); }, calls));
    anchor = std::min(anchor, NsPerCall([&] { sink += Anchor(input, out); }, calls));
  }
  const double mb = static_cast<double>(input.size()) / 1e6;
  std::printf(
      "%-28s %8zu B  ours %8.1f MB/s (%9.0f ns)  anchor pugixml %8.1f MB/s (%9.0f ns)"
      "  ratio %.2f\n",
      label, input.size(), mb / (ours * 1e-9), ours, mb / (anchor * 1e-9), anchor, anchor / ours);
  if (sink == 42) std::puts("");  // keeps the work observable
}

}  // namespace

int main(int argc, char** argv) {
  // A call on the large document allocates and frees a few hundred KB (input copy, nodes,
  // output). Left to itself the C library may hand such memory back to the kernel between
  // calls (trimming the heap's top, or mapping large blocks afresh), and both sides then pay
  // page faults on every call, for the whole run of an unlucky process; fixed thresholds keep
  // both on a reused heap.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (argc == 5 && std::strcmp(argv[1], "--calls") == 0) {
    const int calls = std::atoi(argv[2]);
    const bool ours = std::strcmp(argv[3], "ours") == 0;
    const std::string input = std::strcmp(argv[4], "journal") == 0
                                  ? LargeDocument(100 * 1024)
                                  : TerminalCommand();
    std::string out;
    size_t sink = 0;
    for (int i = 0; i < calls; ++i) sink += ours ? Ours(input, out) : Anchor(input, out);
    std::printf("%zu bytes written\n", sink);
    return 0;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::printf(
      "xml read + write vs pugixml parse + save (best of rounds, ratio = ours/anchor "
      "throughput)\n");
  Measure("terminal command (~1 KB)", TerminalCommand(), seconds);
  Measure("journal (~100 KB)", LargeDocument(100 * 1024), seconds);
  return 0;
}
