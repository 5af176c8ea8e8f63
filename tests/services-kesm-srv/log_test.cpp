// The manager's log lines at initialisation: text, level, file name and source line.
#include "kesm_srv_fixture.h"

#include <fstream>
#include <string>

#include "stdout_capture.h"

namespace {

// Fields of one captured log row; the thread id is parsed past but not kept.
struct LogLine {
  std::string message, level, file;
  int line = 0;
};

// "message:level:0xTID:line:file", split from the right: the message may hold colons.
std::vector<LogLine> parse(const std::string& text) {
  std::vector<LogLine> lines;
  size_t begin = 0;
  // Only rows ended by a newline are read, so a trailing row without one is ignored.
  for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string row = text.substr(begin, end - begin);
    size_t fileColon = row.rfind(':');
    size_t lineColon = row.rfind(':', fileColon - 1);
    size_t tidColon = row.rfind(':', lineColon - 1);
    size_t levelColon = row.rfind(':', tidColon - 1);
    if (levelColon == std::string::npos) {
      ADD_FAILURE() << "not a log line: " << row;
      continue;
    }
    LogLine l;
    l.message = row.substr(0, levelColon);
    l.level = row.substr(levelColon + 1, tidColon - levelColon - 1);
    // std::stoi throws if the line field does not start with a number.
    l.line = std::stoi(row.substr(lineColon + 1, fileColon - lineColon - 1));
    l.file = row.substr(fileColon + 1);
    lines.push_back(l);
  }
  return lines;
}

// Lines [first, last] of the call in the manager's source that logs `format`: from the
// line that names the log macro to the line that closes the call.
std::pair<int, int> call_lines(const std::string& format) {
  // Reads the manager's source from the path the build passes in KESM_SRV_STATE_SOURCE.
  std::ifstream source(KESM_SRV_STATE_SOURCE);
  EXPECT_TRUE(source.good()) << KESM_SRV_STATE_SOURCE;
  std::vector<std::string> rows;
  for (std::string row; std::getline(source, row);) rows.push_back(row);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Matches the format with its quotes, so only the exact literal counts.
    if (rows[i].find('"' + format + '"') == std::string::npos) continue;
    size_t first = i, last = i;
    while (first > 0 && rows[first].find("KESM_SRV_LOG(") == std::string::npos) --first;
    while (last + 1 < rows.size() && rows[last].find(");") == std::string::npos) ++last;
    return {static_cast<int>(first) + 1, static_cast<int>(last) + 1};
  }
  // {0, 0} makes the range check below fail for any positive logged line.
  ADD_FAILURE() << "no call logs " << format;
  return {0, 0};
}

// format finds the call in the source; message is the expanded text expected in the log.
struct Expected {
  const char* format;
  std::string message;
  const char* level;
};

// ASSERT_EQ returns from this function on a count mismatch, so the loop never indexes past either
// vector.
void expect_log(const std::string& text, const std::vector<Expected>& expected) {
  std::vector<LogLine> lines = parse(text);
  ASSERT_EQ(expected.size(), lines.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(expected[i].message, lines[i].message);
    EXPECT_EQ(expected[i].level, lines[i].level) << expected[i].message;
    EXPECT_EQ("ravlo_kesm_mgr_srv", lines[i].file);
    // The logged line may be any line of the call, which is why a range is checked.
    auto [first, last] = call_lines(expected[i].format);
    EXPECT_GE(lines[i].line, first) << expected[i].message;
    EXPECT_LE(lines[i].line, last) << expected[i].message;
  }
}

// Lowercase and unpadded like "%x", e.g. 0xd8200000.
std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace

// The logged size 0x100000 is the configured 0x400 times 0x400.
TEST(KesmMgrLog, ConfiguredGeometryLogsSizeAndAddressOnce) {
  velk_standin_set_kesm_geometry(0x400, 0xD840);
  std::string text;
  {
    StdoutCapture capture;
    Client::open(0);
    Client::open(1);  // initialised already: nothing more
    // The text is taken while the capture is still alive.
    text = capture.text();
  }
  // The virtual address is read from g_kesmMgr after initialisation, since the test cannot fix it.
  expect_log(text, {{"Got KESM size for this arch as 0x%x", "Got KESM size for this arch as 0x100000",
                     "  HIGH"},
                    {"Got KESM virtual address as 0x%x",
                     "Got KESM virtual address as " + hex(g_kesmMgr.VA), "  HIGH"}});
}

// The expected fallbacks are the fixture's kKesmSize and kKesmPA, with VA equal to PA.
TEST(KesmMgrLog, EveryFallbackIsLogged) {
  velk_standin_set_config(VELK_CONFIG_KESM_SIZE_KIB, 1, 0);
  velk_standin_set_config(VELK_CONFIG_KESM_BASE_64K, 0, 0);
  // The 5 injected here reappears as "result = 5" in the third line.
  velk_standin_inject_failure(VELK_STANDIN_CALL_MEM_MAP_STATIC_QUERY, 1, 5);
  std::string text;
  {
    StdoutCapture capture;
    Client::open(0);
    text = capture.text();
  }
  expect_log(
      text,
      {{"Failed to get KESM size from Velk, falling back to 0x%x",
        "Failed to get KESM size from Velk, falling back to 0x40000", " ERROR"},
       {"Unable to get KESM PA from Velk, falling back to 0x%x",
        "Unable to get KESM PA from Velk, falling back to 0xd8200000", "  HIGH"},
       {"Unable to query KESM virtual address, result = %d, VA = 0x%x, size = 0x%x",
        "Unable to query KESM virtual address, result = 5, VA = 0x0, size = 0x40000", "  HIGH"},
       {"Falling back to one to one mapping VA = 0x%x = PA!",
        "Falling back to one to one mapping VA = 0xd8200000 = PA!", "  HIGH"}});
}

// The size 0x800 shows as 0x200000, and the PA fallback 0xd8400000 differs from kKesmPA.
TEST(KesmMgrLog, FailedBaseQueryLogsTheBaseChosenBySize) {
  velk_standin_set_config(VELK_CONFIG_KESM_SIZE_KIB, 0, 0x800);
  velk_standin_set_config(VELK_CONFIG_KESM_BASE_64K, 1, 0xD840);
  std::string text;
  {
    StdoutCapture capture;
    Client::open(0);
    text = capture.text();
  }
  expect_log(text, {{"Got KESM size for this arch as 0x%x", "Got KESM size for this arch as 0x200000",
                     "  HIGH"},
                    {"Unable to get KESM PA from Velk, falling back to 0x%x",
                     "Unable to get KESM PA from Velk, falling back to 0xd8400000", "  HIGH"},
                    {"Got KESM virtual address as 0x%x",
                     "Got KESM virtual address as " + hex(g_kesmMgr.VA), "  HIGH"}});
}
