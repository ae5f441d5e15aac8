// Feeds arbitrary bytes to every tool-output parser: none may crash, hang or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "measure/detail.h"
#if !defined(__APPLE__)
#include "measure/linux_collector.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::measure::detail;
  // The view is not NUL-terminated, so a parser has to stop at its size and not at a terminator.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseTopCPU(text);
  if (auto st = parseVMStat(text)) (void)st->used();
  auto accels = parseIoreg(text);
  auto displays = parseDisplays(text);
  (void)alignAccels(displays, accels);
  // The first update sets the baseline and the second, one second later, gives the meter an
  // earlier reading to compare with, so both of its paths run on the same counters.
  NetMeter m;
  (void)m.update(parseNetstat(text), orvel::base::FromUnix(1));
  (void)m.update(parseNetstat(text), orvel::base::FromUnix(2));
  (void)parseBootTime(text);
  (void)parseSizeText(text);
  (void)cleanName(text);
  (void)parseUint(text);
#if !defined(__APPLE__)
  (void)parseProcStat(text);
  (void)parseMeminfo(text);
  (void)parseNetDev(text);
  (void)defaultRouteInterfaces(text);
  (void)parseOSRelease(text);
  (void)parseCPUInfo(text);
  (void)parseUptime(text);
  (void)mountSource(text, "/");
#endif
  // libFuzzer expects 0 from a normal run.
  return 0;
}
