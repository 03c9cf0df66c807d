/*
 * Runs a program on Windows with CreateProcessW, with standard output and error going to one pipe
 * and NUL as standard input. Run finds the full path, prepares the handles, the command line and
 * the environment block, starts the process, closes its own copies of the child's handles, reads
 * the pipe to its end and then waits for the exit code. A nonzero exit code becomes an error
 * beside the captured text.
 */
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string_view>

#include "base/result.h"
#include "platform/process_runner.h"
#include "platform/process_runner_command_line.h"
#include "platform/windows/handles.h"
#include "platform/windows/system_text.h"

namespace korvel::platform {
namespace {

using windows::InheritedHandles;
using windows::OwnedHandle;
using windows::SystemError;
using windows::Widen;

bool namesDirectory(std::string_view program) {
  return program.find_first_of("\\/:") != std::string_view::npos;
}

// The program's full path from PATH only. CreateProcessW's own search would look
// in the current directory first, where anyone could have left a "netsh.exe".
Result<std::wstring> findProgram(const std::string& program) {
  std::wstring name = Widen(program);
  if (namesDirectory(program)) return name;
  // netsh becomes netsh.exe, while a name with a dot, such as tool.com, is searched for as it
  // stands.
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  // The size from the first call counts the ending zero, the length from the second does not; the
  // resize cuts that zero off, or it would sit inside the last directory's name.
  if (size > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // An empty entry, as in a;;b, would otherwise give \netsh.exe, a file in the root of the
    // current drive.
    if (dir.empty()) continue;
    std::wstring candidate = dir + L"\\" + name;
    DWORD attrs = GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return Errorf("exec: \"{}\": executable file not found in %PATH%", program);
}

// Ordinal comparison does not depend on the user's language, and the lengths are passed because
// the views need not end in a zero.
bool sameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view entryName(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" start with their own '='.
  size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

// Our environment with the command's variables put over it, as a block sorted
// by name, each entry ending in a zero and the block in another.
std::wstring environmentBlock(const Command& command) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      bool replaced = false;
      for (const auto& [key, value] : command.env) {
        replaced = replaced || sameNameIgnoringCase(entryName(entry), Widen(key));
      }
      if (!replaced) entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [key, value] : command.env) entries.push_back(Widen(key + "=" + value));
  // Windows expects the block in this order: by name, ignoring case, without regard to language.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring_view na = entryName(a), nb = entryName(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// ReadFile fails once the last write handle is closed; that is the usual end of the output, so
// what was read so far is returned.
std::string readToEnd(HANDLE pipe) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

class WindowsProcessRunner : public ProcessRunner {
 public:
  CommandOutcome Run(const Command& command) override {
    auto path = findProgram(command.program);
    if (!path.ok()) return {"", path.error()};

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_handle = nullptr, write_handle = nullptr;
    if (!CreatePipe(&read_handle, &write_handle, &inheritable, 0)) {
      return {"", Wrapf(SystemError(GetLastError()), "pipe")};
    }
    OwnedHandle read_end(read_handle), write_end(write_handle);
    // Both ends were created inheritable, but the child needs the write end alone.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    OwnedHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
    if (nul.get() == INVALID_HANDLE_VALUE) {
      return {"", Wrapf(SystemError(GetLastError()), "open NUL")};
    }

    InheritedHandles inherited({nul.get(), write_end.get()});
    if (!inherited.ok()) return {"", Wrapf(SystemError(GetLastError()), "handle list")};
    STARTUPINFOEXW si{};
    // The size is that of the extended structure, which EXTENDED_STARTUPINFO_PRESENT announces to
    // CreateProcessW.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = write_end.get();
    si.StartupInfo.hStdError = write_end.get();
    si.lpAttributeList = inherited.list();

    // The child sees the program name as the caller wrote it, while the path found above decides
    // which file runs. CreateProcessW may write to this buffer, so it is a string of our own.
    std::wstring command_line = Widen(WindowsCommandLine(command.program, command.args));
    std::wstring environment = environmentBlock(command);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(
            path->c_str(), command_line.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
            environment.data(), nullptr, &si.StartupInfo, &pi)) {
      return {"", Wrapf(SystemError(GetLastError()), "exec: \"{}\"", command.program)};
    }
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    // With our write end open the pipe would never report its end and the read below would hang.
    write_end.Reset();
    nul.Reset();

    CommandOutcome outcome;
    // Console programs such as netsh write in the OEM code page, in whatever
    // language Windows speaks; our checks compare UTF-8 texts.
    outcome.output = windows::FromOemCodePage(readToEnd(read_end.get()));
    // Waiting comes after reading, since a child blocked on a full pipe would not exit.
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
      outcome.err = Wrapf(SystemError(GetLastError()), "wait");
    } else if (code != 0) {
      outcome.err = Errorf("exit status {}", code);
    }
    return outcome;
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> SystemProcessRunner() {
  static const auto runner = std::make_shared<WindowsProcessRunner>();
  return runner;
}

}  // namespace korvel::platform

#endif  // _WIN32
