/*
 * Reads the same figures through the Win32 API, the registry and, for the process sweep, the
 * native system-information call. The sweep fills one shared buffer under a lock, growing it until
 * the table fits, and then walks the linked records in place. The other readers keep no state and
 * ask the system anew on each call. CPU times are running totals in units of 100 ns, so a load
 * figure needs the difference between two calls.
 */
#include "feeds/system_stats.h"

// GetIfTable2 and its table types need the socket headers first.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <mutex>

namespace ostrel {

namespace {

// The documented head of one process record of SystemProcessInformation (class 5).
struct CountedText {
  USHORT Length;  // bytes
  USHORT MaximumLength;
  PWSTR Buffer;
};
// Laid over the raw bytes the system returns, so the order and size of the fields must stay as
// they are, including those that are not read here.
struct ProcessRecord {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  CountedText ImageName;
  LONG BasePriority;
  HANDLE UniqueProcessId;
};

using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

std::mutex g_buffer_lock;
std::vector<unsigned char> g_buffer;  // grows, never shrinks

QString status_text(LONG status) {
  return QStringLiteral("NtQuerySystemInformation -> 0x") +
         QStringLiteral("%1").arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

bool _nt_process_snapshot(std::vector<ProcTimeRecord>* out, QString* error) {
  // Looked up by name at run time, once per process.
  static const QueryFn query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) {
    *error = QStringLiteral("NtQuerySystemInformation is missing");
    return false;
  }
  // Held until the records are parsed, because they and their name pointers lie in the shared
  // buffer.
  std::lock_guard<std::mutex> lock(g_buffer_lock);
  if (g_buffer.empty()) g_buffer.resize(524288);
  LONG status = kInfoLengthMismatch;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    status = query(5, g_buffer.data(), static_cast<ULONG>(g_buffer.size()), &needed);
    if (status != kInfoLengthMismatch) break;
    // The table can grow between two calls, so the new size leaves 64 KiB above the reported need
    // and at least doubles. From 524288 bytes, a need of 600000 gives 1048576 and a need of
    // 1200000 gives 1265536.
    g_buffer.resize(std::max<size_t>(static_cast<size_t>(needed) + 65536, g_buffer.size() * 2));
  }
  if (status != 0) {
    *error = status_text(status);
    return false;
  }
  out->clear();
  size_t offset = 0;
  // A record is read only if its whole fixed part lies within the buffer.
  while (offset + sizeof(ProcessRecord) <= g_buffer.size()) {
    const auto* rec = reinterpret_cast<const ProcessRecord*>(g_buffer.data() + offset);
    ProcTimeRecord r;
    r.pid = static_cast<quint64>(reinterpret_cast<quintptr>(rec->UniqueProcessId));
    // A record may come without a name, which then stays empty. Length counts bytes, so 14 means 7
    // UTF-16 units.
    if (rec->ImageName.Buffer && rec->ImageName.Length > 0)
      r.name = QString::fromWCharArray(rec->ImageName.Buffer, rec->ImageName.Length / 2);
    r.cpu_100ns = rec->UserTime.QuadPart + rec->KernelTime.QuadPart;
    out->push_back(std::move(r));
    // The offset is relative to the current record, and 0 marks the last one.
    if (rec->NextEntryOffset == 0) break;
    offset += rec->NextEntryOffset;
  }
  return true;
}

namespace system_stats {

namespace {
double filetime(const FILETIME& t) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<double>((static_cast<quint64>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}
QString registry_text(const wchar_t* value) {
  wchar_t buf[256] = {};
  // The size is in bytes, not characters.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", value, RRF_RT_REG_SZ,
                   nullptr, buf, &size) != ERROR_SUCCESS)
    return QString();
  return QString::fromWCharArray(buf).simplified();
}
}  // namespace

bool available() { return true; }

std::optional<CpuTimes> cpu_times() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  CpuTimes t;
  t.total = filetime(kernel) + filetime(user);  // kernel time includes idle time
  // With kernel 900, of which 800 idle, and user 100, total is 1000 and busy is 200.
  t.busy = t.total - filetime(idle);
  return t;
}

std::optional<Memory> memory() {
  MEMORYSTATUSEX m{};
  // The call fails unless the structure's size is set beforehand.
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m) || m.ullTotalPhys == 0) return std::nullopt;
  return Memory{m.ullTotalPhys, (m.ullTotalPhys - m.ullAvailPhys) * 100.0 / m.ullTotalPhys};
}

std::optional<double> disk_percent(const QString& path) {
  ULARGE_INTEGER avail{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(reinterpret_cast<const wchar_t*>(path.utf16()), &avail, &total, &free)) return std::nullopt;
  const double used = static_cast<double>(total.QuadPart - free.QuadPart);
  // avail is what the calling user may still use, which a quota can make smaller than free. With
  // total 100, free 30 and avail 20, used is 70 and the result is 70 / 90, about 77.8 percent.
  const double room = used + static_cast<double>(avail.QuadPart);
  if (room <= 0) return std::nullopt;
  return used / room * 100.0;
}

std::optional<std::vector<NetInterfaceCounters>> net_counters() {
  MIB_IF_TABLE2* table = nullptr;
  if (GetIfTable2(&table) != NO_ERROR || !table) return std::nullopt;
  std::vector<NetInterfaceCounters> out;
  out.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    // Each filter driver stacked on an adapter lists the adapter's traffic again.
    if (row.InterfaceAndOperStatusFlags.FilterInterface) continue;
    out.push_back({QString::number(row.InterfaceLuid.Value), row.InOctets, row.OutOctets});
  }
  // The system allocated the table, so it has to be released here, after the last row is read.
  FreeMibTable(table);
  return out;
}

std::optional<double> cpu_freq_mhz() {
  DWORD mhz = 0;
  DWORD size = sizeof mhz;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"~MHz", RRF_RT_REG_DWORD,
                   nullptr, &mhz, &size) != ERROR_SUCCESS || mhz == 0)
    return std::nullopt;
  return static_cast<double>(mhz);
}

int logical_cpus() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
}

QString cpu_brand() { return registry_text(L"ProcessorNameString"); }

std::vector<ProcTimes> process_times() {
  std::vector<ProcTimes> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // This call reports failure as INVALID_HANDLE_VALUE, whereas OpenProcess below returns null.
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
    if (!h) continue;  // refused: skipped
    FILETIME created{}, ended{}, kernel{}, user{};
    // The call requires all four times, though only kernel and user are used. Dividing by 1e7
    // turns 100 ns units into seconds: 25000000 is 2.5.
    if (GetProcessTimes(h, &created, &ended, &kernel, &user))
      out.push_back({static_cast<qint64>(e.th32ProcessID), QString::fromWCharArray(e.szExeFile),
                     (filetime(kernel) + filetime(user)) / 1e7});
    CloseHandle(h);
  }
  CloseHandle(snap);
  return out;
}

}  // namespace system_stats
}  // namespace ostrel
