#include <windows.h>

#include <future>

#include "platform/process_runner_command_line.h"
#include "platform/windows/handles.h"
#include "platform/windows/system_text.h"
#include "tests/support/backend_child.h"

namespace korvel::testing {
namespace {

using platform::windows::InheritedHandles;
using Handle = platform::windows::OwnedHandle;
using platform::windows::SystemError;
using platform::windows::Widen;

// How long the program may take to end after Ctrl-Break before it is killed.
constexpr DWORD kStopTimeoutMs = 30'000;

Error failed(std::string_view what) { return Wrapf(SystemError(GetLastError()), "{}", what); }

}  // namespace

Result<std::unique_ptr<BackendProcess::Child>> BackendProcess::Child::Spawn(
    const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_handle = nullptr, write_handle = nullptr;
  if (!CreatePipe(&read_handle, &write_handle, &inheritable, 0)) return failed("pipe");
  Handle stdout_read(read_handle), stdout_write(write_handle);
  SetHandleInformation(stdout_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul.ok()) return failed("open NUL");
  // Our standard error as it is now, so that a test that redirects it sees the
  // program's log there.
  HANDLE err_handle = nullptr;
  HANDLE ours = GetStdHandle(STD_ERROR_HANDLE);
  if (ours != nullptr && ours != INVALID_HANDLE_VALUE) {
    DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &err_handle, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  }
  Handle stderr_write(err_handle);

  // A test that dies closes the job's last handle, and the job ends the program.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.ok()) return failed("job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return failed("job limits");
  }

  std::vector<HANDLE> handles = {nul.get(), stdout_write.get()};
  if (stderr_write.ok()) handles.push_back(stderr_write.get());
  InheritedHandles inherited(handles);
  if (!inherited.ok()) return failed("handle list");
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = stdout_write.get();
  si.StartupInfo.hStdError = stderr_write.ok() ? stderr_write.get() : stdout_write.get();
  si.lpAttributeList = inherited.list();

  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::wstring program = Widen(args[0]);
  std::wstring command_line = Widen(platform::WindowsCommandLine(args[0], rest));
  PROCESS_INFORMATION pi{};
  // Its own process group, so that a Ctrl-Break can reach it alone; suspended
  // until it is in the job.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return failed("start " + args[0]);
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    Error err = failed("job");
    TerminateProcess(process.get(), 1);
    return err;
  }
  ResumeThread(thread.get());

  auto child = std::unique_ptr<Child>(new Child());
  child->process_.Reset(process.Release());
  child->job_.Reset(job.Release());
  child->stdout_read_.Reset(stdout_read.Release());
  child->id_ = pi.dwProcessId;
  return child;
}

BackendProcess::Child::~Child() { Stop(); }

// A pipe's read cannot wait with a limit, so it runs beside us; a program that
// stays silent too long is killed, which ends the read.
Result<std::string> BackendProcess::Child::ReadFirstLine(std::chrono::milliseconds timeout) {
  HANDLE pipe = stdout_read_.get();
  auto reading = std::async(std::launch::async, [pipe]() -> std::pair<std::string, bool> {
    std::string line;
    char c;
    DWORD n = 0;
    while (ReadFile(pipe, &c, 1, &n, nullptr) && n == 1) {
      if (c == '\n') return {line, true};
      if (c != '\r') line += c;
    }
    return {line, false};
  });
  if (reading.wait_for(timeout) == std::future_status::timeout) {
    TerminateProcess(process_.get(), 1);
    reading.wait();
    return Error::New("korvel-backend printed no port in time");
  }
  auto [line, complete] = reading.get();
  if (!complete) return Errorf("korvel-backend exited before listening (printed \"{}\")", line);
  return line;
}

int BackendProcess::Child::Stop() {
  if (!process_.ok()) return -1;
  HANDLE process = process_.get();
  bool running = WaitForSingleObject(process, 0) != WAIT_OBJECT_0;
  // A program that ended by itself needed no request; its status stands.
  stop_requested_ = !running || GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id_);
  int status = -1;
  if (running &&
      (!stop_requested_ || WaitForSingleObject(process, kStopTimeoutMs) != WAIT_OBJECT_0)) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
  } else {
    DWORD code = 0;
    if (GetExitCodeProcess(process, &code)) status = static_cast<int>(code);
  }
  process_.Reset();
  return status;
}

}  // namespace korvel::testing
