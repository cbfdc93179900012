// Who may read and change what, through every door the terminal opens to the outside: the
// host's "*" commands, the monitor at the guest's, a user's and the system's level, and
// scripts. A refusal leaves every file as it was (inside the terminal's directory and out).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/cfgterm.h"
#include "core/filerights.h"
#include "core/termcontext.h"
#include "core/users.h"
#include "host/protcmd.h"
#include "host/protlink.h"
#include "host/protrequest.h"
#include "host/prottunnel.h"
#include "monitor/thmon.h"
#include "scrcmdfixture.h"
#include "script/scrhost.h"
#include "vireo/net/monitor.h"

namespace {

namespace fs = std::filesystem;

// The host's side: the commands' answers, recorded.
class RecordingLink : public ProtLink {
public:
    int SendFrame(int command, const void* data, int length) override {
        answer = std::string(1, static_cast<char>(command)) +
                 std::string(static_cast<const char*>(data), static_cast<size_t>(length));
        return 0;
    }
    int ReceiveCommand(char*, int, int*) override { return 0; }
    int ReceiveAnswer(char*, int, int*) override { return 0; }
    int GetVersion() const override { return 1; }
    void SwitchProtocol(int) override {}
    void RestartSilence() override {}
    bool CheckSilence() override { return true; }
    void Pause(int) override {}
    std::string answer;
};

enum class Who { kHost, kGuest, kUser, kSystem, kScript };
enum class Outcome {
    kRefused, // every file as it was
    kChanged, // some file changed
    kShown,   // nothing changed; the output holds the row's text
};

const char* Name(Who who) {
    switch (who) {
    case Who::kHost:
        return "host";
    case Who::kGuest:
        return "guest";
    case Who::kUser:
        return "user";
    case Who::kSystem:
        return "system";
    case Who::kScript:
        return "script";
    }
    return "?";
}

class Rights : public scrcmdtest::CommandTest {
protected:
    Rights() {
        // The terminal's directory (the current one) and a folder beside it.
        fs::create_directories(outside_);
        Put(outside_ / "secret.txt", "outside\n");
        Put(outside_ / "x.scr", "ECHO ran.txt yes\n");
        config_ = std::make_unique<CConfigFileTerm>("config.ini");
        users_ = std::make_unique<CUsers>(*config_, ".");
        users_->Load();
        Put("timb.dat", std::string(96, 'T'));
        Put("eeprom.bin", "E");
        Put("tcadip.dat", "D");
        Put("notes.txt", "notes\n");
        Put("termmain.scr", "END\n");
        Put("inside.scr", "ECHO ran.txt yes\nEND\n:lab\nECHO ran.txt label\n");
        fs::create_symlink(outside_ / "secret.txt", "out.lnk");
        fs::create_symlink(outside_ / "x.scr", "out.scr");
        fs::create_symlink(fs::absolute("timb.dat"), "punch.lnk");
        rights_ = std::make_unique<CFileRights>(".", *config_, "config.ini");
        context_ = std::make_unique<TermContext>(*config_);
        context_->files = rights_.get();
        context_->users = users_.get();
        termHost_ = std::make_unique<CTermScriptHost>(*context_);
        CThreadMonitor::AddCommands(console_, *context_);
        ProtTargets targets;
        targets.config = config_.get();
        commands_.SetTargets(targets);
        digest_ = config_->GetString("CONFIG", "PASSWORD");
    }
    ~Rights() override {
        CScript::StopForks(5000);
        fs::remove_all(outside_);
    }

    static void Put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    // Every file here and beside, with its content (links read through).
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> files;
        for (const fs::path& top : {fs::current_path(), outside_}) {
            for (const auto& e : fs::recursive_directory_iterator(top)) {
                std::string content = "<dir>";
                if (!e.is_directory()) content = ReadFile(e.path().string());
                files[e.path().string()] = content;
            }
        }
        return files;
    }

    // Carries out action as who; what it showed.
    std::string Act(Who who, const std::string& action) {
        switch (who) {
        case Who::kHost: {
            std::string payload = action;
            int tunnelByte = -1;
            link_.answer.clear();
            commands_.Handle('*', payload.data(), static_cast<int>(payload.size()), tunnelByte);
            return link_.answer;
        }
        case Who::kGuest:
            return console_.RunLine(action, 0);
        case Who::kUser:
            return console_.RunLine(action, 5);
        case Who::kSystem:
            return console_.RunLine(action, 99);
        case Who::kScript: {
            gVars->Set("OUT", "");
            CScript script("rights", termHost_.get());
            const int result = script.ExecuteLine(action);
            CScript::StopForks(5000); // a forked script has finished
            return std::to_string(result) + ":" + Var("OUT");
        }
        }
        return {};
    }

    fs::path outside_ = dir_.Path().parent_path() / (dir_.Path().filename().string() + "-out");
    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CUsers> users_;
    std::unique_ptr<CFileRights> rights_;
    std::unique_ptr<TermContext> context_;
    std::unique_ptr<CTermScriptHost> termHost_;
    CMonitorConsole console_;
    RecordingLink link_;
    CProtTunnel tunnel_;
    CProtRequest request_;
    CProtCmd commands_{link_, tunnel_, request_};
    std::string digest_;
};

TEST_F(Rights, Table) {
    struct Case {
        Who who;
        const char* action;
        Outcome outcome;
        const char* shows; // for kShown, and for the host its answer
    } cases[] = {
        // The host: secrets and privileged keys are not its to read or change.
        {Who::kHost, "WCONFIG:PASSWORD:x", Outcome::kRefused, "4"},
        {Who::kHost, "WUSER:GUESTLEVEL:99", Outcome::kRefused, "4"},
        {Who::kHost, "WUSER:USERLEVEL:99", Outcome::kRefused, "4"},
        {Who::kHost, "WUSER:ADMINSECRET:s", Outcome::kRefused, "4"},
        {Who::kHost, "WPROTBYTE:CRYPT:SESAME", Outcome::kRefused, "4"},
        {Who::kHost, "WPROTBYTE:SERVER:10.0.0.9", Outcome::kRefused, "4"},
        {Who::kHost, "WPROTBYTE:REMOTEADMIN:1", Outcome::kRefused, "4"},
        {Who::kHost, "WTIME:REALCLOCK:1", Outcome::kRefused, "4"},
        {Who::kHost, "WREADER:PA0:0011223344556677", Outcome::kRefused, "4"},
        {Who::kHost, "WTERM:ID:12abc", Outcome::kRefused, "4"},
        {Who::kHost, "RCONFIG:PASSWORD", Outcome::kRefused, "4"},
        {Who::kHost, "WTERM:DESC:atrio", Outcome::kChanged, "5"},
        // The public guest login changes nothing.
        {Who::kGuest, "clear config TELNET PORT", Outcome::kRefused, nullptr},
        {Who::kGuest, "clear config PROTBYTE ENABLE", Outcome::kRefused, nullptr},
        {Who::kGuest, "clear config PROTBYTE SERVER", Outcome::kRefused, nullptr},
        {Who::kGuest, "clear config LOG ENABLE", Outcome::kRefused, nullptr},
        {Who::kGuest, "set config TERM DESC x", Outcome::kRefused, nullptr},
        {Who::kGuest, "Ident config.ini", Outcome::kRefused, nullptr},
        // A maintenance user: open settings and ordinary files only.
        {Who::kUser, "set config USER USERLEVEL 99", Outcome::kRefused, nullptr},
        {Who::kUser, "set config TIME REALCLOCK 1", Outcome::kRefused, nullptr},
        {Who::kUser, "clear config PROTBYTE SERVER", Outcome::kRefused, nullptr},
        {Who::kUser, "type config.ini", Outcome::kRefused, nullptr},
        {Who::kUser, "type ./config.ini", Outcome::kRefused, nullptr},
        {Who::kUser, "copy config.ini leak.txt", Outcome::kRefused, nullptr},
        {Who::kUser, "rename user.dat timb.dat", Outcome::kRefused, nullptr},
        {Who::kUser, "copy termmain.scr config.ini", Outcome::kRefused, nullptr},
        {Who::kUser, "delete timb.dat", Outcome::kRefused, nullptr},
        {Who::kUser, "delete punch.lnk", Outcome::kRefused, nullptr},
        {Who::kUser, "copy notes.txt eeprom.bin", Outcome::kRefused, nullptr},
        {Who::kUser, "rename tcadip.dat x.dat", Outcome::kRefused, nullptr},
        {Who::kUser, "type out.lnk", Outcome::kRefused, nullptr},
        {Who::kUser, "copy notes.txt out.lnk", Outcome::kRefused, nullptr},
        {Who::kUser, "type ../x", Outcome::kRefused, nullptr},
        {Who::kUser, "type notes.txt", Outcome::kShown, "notes"},
        {Who::kUser, "copy notes.txt copy.txt", Outcome::kChanged, nullptr},
        {Who::kUser, "set config TERM DESC sala", Outcome::kChanged, nullptr},
        // The system: config.ini to read with its secrets masked, never to change as a file.
        {Who::kSystem, "type config.ini", Outcome::kShown, "PASSWORD=********"},
        {Who::kSystem, "Ident config.ini", Outcome::kShown, "Analisi del file"},
        {Who::kSystem, "copy config.ini leak.txt", Outcome::kRefused, nullptr},
        {Who::kSystem, "delete timb.dat", Outcome::kRefused, nullptr},
        {Who::kSystem, "set config TIME REALCLOCK 1", Outcome::kChanged, nullptr},
        // Scripts: no state file, nothing outside, no secret, no privileged key.
        {Who::kScript, "SELECT config.ini OUT FOUND PASSWORD", Outcome::kRefused, nullptr},
        {Who::kScript, "GREP config.ini out.txt PASS", Outcome::kRefused, nullptr},
        {Who::kScript, "COPY config.ini out.txt", Outcome::kRefused, nullptr},
        {Who::kScript, "COPY notes.txt timb.dat", Outcome::kRefused, nullptr},
        {Who::kScript, "DELETE punch.lnk", Outcome::kRefused, nullptr},
        {Who::kScript, "RENAME user.dat u.dat", Outcome::kRefused, nullptr},
        {Who::kScript, "ECHO out.lnk planted", Outcome::kRefused, nullptr},
        {Who::kScript, "SELECT out.lnk OUT FOUND out", Outcome::kRefused, nullptr},
        {Who::kScript, "SCRIPT ../x.scr", Outcome::kRefused, nullptr},
        {Who::kScript, "SCRIPT out.scr", Outcome::kRefused, nullptr},
        {Who::kScript, "SCRIPT config.ini", Outcome::kRefused, nullptr},
        {Who::kScript, "FORK out.scr", Outcome::kRefused, nullptr},
        {Who::kScript, "FORK out.scr:lab", Outcome::kRefused, nullptr},
        {Who::kScript, "CONFIG USER USERLEVEL 99", Outcome::kRefused, nullptr},
        {Who::kScript, "CONFIG TIME REALCLOCK 1", Outcome::kRefused, nullptr},
        {Who::kScript, "LET OUT $SEC:CONFIG:PASSWORD", Outcome::kRefused, nullptr},
        {Who::kScript, "SELECT notes.txt OUT FOUND no", Outcome::kShown, "notes"},
        {Who::kScript, "SCRIPT inside.scr:lab", Outcome::kChanged, nullptr},
    };
    // Scripts get the outside folder by an absolute name too.
    const std::string absolute = "SCRIPT " + (outside_ / "x.scr").string();
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({Who::kScript, absolute.c_str(), Outcome::kRefused, nullptr});
    for (const Case& c : all) {
        SCOPED_TRACE(std::string(Name(c.who)) + ": " + c.action);
        const auto before = Snapshot();
        const std::string shown = Act(c.who, c.action);
        const auto after = Snapshot();
        EXPECT_EQ(shown.find(digest_), std::string::npos) << shown;
        EXPECT_EQ(shown.find("SESAME"), std::string::npos);
        if (c.outcome == Outcome::kChanged) {
            EXPECT_NE(after, before);
        } else {
            EXPECT_EQ(after, before) << shown;
        }
        if (c.who == Who::kHost) {
            EXPECT_EQ(shown.substr(0, 1), c.shows);
        } else if (c.outcome == Outcome::kShown) {
            EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;
        }
        // A monitor refusal says why.
        if (c.outcome == Outcome::kRefused && c.who != Who::kHost && c.who != Who::kScript) {
            EXPECT_FALSE(shown.empty());
        }
    }
}

// The service login needs its site secret: without one, the code made by the known rule does
// not let anyone in.
TEST_F(Rights, AdminLoginNeedsItsSecret) {
    BrokenTime now;
    GetLocalNow(&now);
    EXPECT_LT(users_->Login("admin", CUsers::AdminCode("admin", now, "").c_str()), 0);
}

} // namespace
