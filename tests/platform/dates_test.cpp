// The four date forms at fixed instants.
#include "platform/dates.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

// The fixture swaps the date clock for one that returns a fixed DateTime. TearDown passes nullptr
// so that later tests read the platform clock again.
class FixedClock : public ::testing::Test {
  protected:
    void TearDown() override { SetDateClock(nullptr); }
    void At(const DateTime& when) {
        SetDateClock([when] { return when; });
    }
};

DateTime Instant(uint32_t day, uint32_t hour, uint32_t minute, uint32_t second, int32_t zone) {
    DateTime when;
    when.year = 2026;
    when.month = 12;
    when.day = day;
    when.hour = hour;
    when.minute = minute;
    when.second = second;
    when.zone = zone;
    return when;
}

// The zone is in minutes with the sign flipped: -60 prints +0100, 300 prints -0500, -330 prints
// +0530, 0 prints GMT, and -1 leaves nothing after the space. The mail form zero-pads the day,
// while syslog pads it with a space.
TEST_F(FixedClock, AllFormsTable) {
    struct Case {
        DateTime when;
        const char* mail;
        const char* log;
        const char* syslog;
        const char* stamp;
    } cases[] = {
        {Instant(10, 20, 45, 7, -60), "10 Dec 2026 20:45:07 +0100", "2026-12-10 20:45:07",
         "Dec 10 20:45:07", "20261210"},
        {Instant(5, 9, 5, 0, 300), "05 Dec 2026 09:05:00 -0500", "2026-12-05 09:05:00",
         "Dec  5 09:05:00", "20261205"},
        {Instant(1, 0, 0, 0, 0), "01 Dec 2026 00:00:00 GMT", "2026-12-01 00:00:00",
         "Dec  1 00:00:00", "20261201"},
        {Instant(31, 23, 59, 59, -330), "31 Dec 2026 23:59:59 +0530", "2026-12-31 23:59:59",
         "Dec 31 23:59:59", "20261231"},
        {Instant(2, 12, 0, 0, -1), "02 Dec 2026 12:00:00 ", "2026-12-02 12:00:00",
         "Dec  2 12:00:00", "20261202"},
    };
    for (const Case& c : cases) {
        At(c.when);
        EXPECT_EQ(CurrentDateRFC822(), c.mail);
        EXPECT_EQ(LogTimestamp(), c.log);
        // The syslog and stamp forms append, so the prefix has to survive.
        std::string syslog = "x ";
        SyslogTimestamp(syslog);
        EXPECT_EQ(syslog, std::string("x ") + c.syslog);
        std::string stamp = "arc";
        AppendDateStamp(stamp);
        EXPECT_EQ(stamp, std::string("arc") + c.stamp);
    }
}

TEST_F(FixedClock, MonthsAndYears) {
    DateTime when = Instant(9, 1, 2, 3, 0);
    when.month = 3;
    when.year = 2001;
    At(when);
    EXPECT_EQ(CurrentDateRFC822(), "09 Mar 2001 01:02:03 GMT");
}

// The real clock is checked loosely: its zone lies within -780 to 720 minutes, and the log form is
// always 19 characters.
TEST(PlatformClock, GivesAPlausibleZoneAndDate) {
    DateTime now = ReadDateClock();
    EXPECT_GE(now.year, 2020u);
    EXPECT_GE(now.zone, -780);
    EXPECT_LE(now.zone, 720);
    EXPECT_EQ(LogTimestamp().size(), 19u);
}

}  // namespace
}  // namespace vorna
