// The shared list fixture; see list_fixture.h.
#include "support/list_fixture.h"

#include <unistd.h>

#include "delivery/delivery_queue.h"
#include "platform/files.h"
#include "support/settings_support.h"

namespace vorna::test {

std::string ListFixture::Rewrite(const std::string& message) {
    std::string in = dir_ / "in.MSG";
    std::string out = dir_ / ("out" + std::to_string(++rewrites_) + ".tmp");
    WriteFile(in, message);
    FileHandle input = FileOpenExisting(in, false);
    FileHandle output = FileCreateNew(out);
    EXPECT_TRUE(input && output);
    bool failed = false;
    result_ = CopyMessage(list_, input, output, &failed);
    EXPECT_FALSE(failed);
    output.Close();
    return ReadFile(out);
}

// The previous working directory is saved so TearDown can return to it. The delivery queue starts
// last, after the log context it logs through exists.
void ListFixture::SetUp() {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    std::string work = dir_.Path();
    if (!workSubdirectory_.empty()) {
        work = dir_ / workSubdirectory_;
        ASSERT_TRUE(MakeDirectory(work));
    }
    ASSERT_EQ(chdir(work.c_str()), 0);  // working copies and ".###" files go here
    SetLanguageDirectory(std::string(VORNA_SOURCE_DIR) + "/data");
    english_ = OpenLanguage(kLanguageStem, "en");
    german_ = OpenLanguage(kLanguageStem, "de");
    ASSERT_TRUE(english_ && german_);
    UseAdmin("vorna@example.org", english_, english_);
    UseListSettings("example.org", 1);
    logContext_ = LogContextCreate();
    SetLogTargets(logContext_.get(), dir_ / "VORNA.LOG", 1);
    list_.name = "tech";
    list_.address = "tech@example.org";
    list_.language = english_;
    list_.identity = LogIdentityCreate(logContext_.get(), "tech    ");
    // What the lists hand over goes out through the daemon's own workers.
    StartDeliveryQueue(logContext_.get(), LogIdentityCreate(logContext_.get(), "        "));
}

std::string ListFixture::Log() const {
    FlushLogFiles();
    return ReadFile(dir_ / "VORNA.LOG");
}

// The delivery queue stops first, while the log context its identities come from is still open.
// Only then are the log targets detached and the context closed.
void ListFixture::TearDown() {
    StopDeliveryQueue();
    SetLogTargets(logContext_.get(), "", 0);
    LogContextClose(logContext_);
    ResetSettings();
    ASSERT_EQ(chdir(previous_), 0);
}

}  // namespace vorna::test
