#include "gui_environment.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace guitest {
namespace {

const char kScreen[] = "1024x768x24";
const char kWatchdogMessage[] = "watchdog: a GUI test ran too long (a dialog left open?)\n";
const int kWatchdogStatus = 124;

void OnWatchdog(int)
{
    const ssize_t ignored = write(STDERR_FILENO, kWatchdogMessage, sizeof kWatchdogMessage - 1);
    (void)ignored;
    _exit(kWatchdogStatus);
}

void OnAssert(const wxString& file, int line, const wxString& func,
              const wxString& cond, const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assert in " << func << ": " << cond << " " << msg;
}

// Starts Xvfb on a free display and returns its pid, or -1. The server
// must not inherit umockdev's preload.
pid_t StartXvfb(std::string* display)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", kScreen,
                          "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (pid > 0 && number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    *display = ":" + number;
    return pid;
}

}  // namespace

void ArmWatchdog()
{
    signal(SIGALRM, OnWatchdog);
    alarm(kWatchdogSeconds);
}

GuiEnvironment::GuiEnvironment(std::function<wxApp*()> makeApp)
    : m_makeApp(std::move(makeApp))
{
}

void GuiEnvironment::SetUp()
{
    ArmWatchdog();
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    // No session bus here: keep GTK's settings in memory.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!getenv("DISPLAY")) {
        std::string display;
        m_xserver = StartXvfb(&display);
        ASSERT_GT(m_xserver, 0) << "could not start Xvfb";
        setenv("DISPLAY", display.c_str(), 1);
    }
    // Without a GUI application object wx would set up a console one.
    wxApp::SetInstance(m_makeApp());
    static int argc = 1;
    static char name[] = "gui-test";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "the toolkit did not start";
    wxSetAssertHandler(OnAssert);
    // Errors the toolkit logs (a file that does not read) go to stderr
    // rather than into a message box of their own.
    delete wxLog::SetActiveTarget(new wxLogStderr);
}

void GuiEnvironment::TearDown()
{
    wxEntryCleanup();
    if (m_xserver > 0) {
        kill(m_xserver, SIGTERM);
        waitpid(m_xserver, nullptr, 0);
    }
}

}  // namespace guitest
