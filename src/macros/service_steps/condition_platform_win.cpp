/*
 * Answers the condition questions from a process snapshot, the foreground window and the Core
 * Audio interfaces. The audio questions share one path: enter COM, get the default endpoint,
 * activate an interface on it and query that. A failure on the way ends in no answer or false, not
 * in an exception.
 */
#include "macros/service_steps/condition_evaluator.h"
#include "macros/service_steps/condition_platform.h"

#include <windows.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>
#include <wrl/client.h>

using Microsoft::WRL::ComPtr;

namespace ostrel::condition_platform {

namespace {

// COM for the calling thread (a macro runner) for the length of one question.
struct ComScope {
  // Kept because only a successful CoInitializeEx may be balanced. S_FALSE, for a thread already
  // initialised, counts as success and needs its CoUninitialize too; a thread already in another
  // apartment mode gives a failure and must not get one.
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

ComPtr<IMMDevice> default_endpoint(EDataFlow flow) {
  ComPtr<IMMDeviceEnumerator> en;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&en)))) return {};
  ComPtr<IMMDevice> dev;
  if (FAILED(en->GetDefaultAudioEndpoint(flow, eMultimedia, &dev))) return {};
  return dev;
}

std::optional<bool> endpoint_mute(EDataFlow flow) {
  // Declared before the COM pointers so that it is destroyed after them: they must be released
  // before CoUninitialize.
  ComScope com;
  ComPtr<IMMDevice> dev = default_endpoint(flow);
  if (!dev) return std::nullopt;
  ComPtr<IAudioEndpointVolume> vol;
  if (FAILED(dev->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                           reinterpret_cast<void**>(vol.GetAddressOf()))))
    return std::nullopt;
  BOOL muted = FALSE;
  if (FAILED(vol->GetMute(&muted))) return std::nullopt;
  return muted != FALSE;
}

}  // namespace

std::vector<QString> process_names() {
  std::vector<QString> names;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W pe;
  // Process32FirstW fails unless the size is set beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (pe.szExeFile[0] == 0) continue;
    names.push_back(QString::fromWCharArray(pe.szExeFile));
  }
  CloseHandle(snap);
  return names;
}

std::optional<QString> foreground_window_title() {
  HWND hwnd = GetForegroundWindow();
  if (!hwnd) return std::nullopt;
  wchar_t buf[1024] = {0};
  const int n = GetWindowTextW(hwnd, buf, 1024);
  // A window without a title gives an empty string, not an absent one. Titles beyond 1023
  // characters are cut.
  return QString::fromWCharArray(buf, n > 0 ? n : 0);
}

// A missing endpoint or a failed query reads as not muted.
bool master_muted() { return endpoint_mute(eRender).value_or(false); }

bool mic_muted() { return endpoint_mute(eCapture).value_or(false); }

bool audio_playing() {
  // First here as well, so that it outlives the interfaces below.
  ComScope com;
  ComPtr<IMMDevice> dev = default_endpoint(eRender);
  if (!dev) return false;
  ComPtr<IAudioSessionManager2> mgr;
  if (FAILED(dev->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                           reinterpret_cast<void**>(mgr.GetAddressOf()))))
    return false;
  ComPtr<IAudioSessionEnumerator> sessions;
  if (FAILED(mgr->GetSessionEnumerator(&sessions))) return false;
  int count = 0;
  if (FAILED(sessions->GetCount(&count))) return false;
  std::vector<quint32> pids;
  for (int i = 0; i < count; ++i) {
    ComPtr<IAudioSessionControl> ctl;
    if (FAILED(sessions->GetSession(i, &ctl))) continue;
    ComPtr<IAudioSessionControl2> ctl2;
    // The process id is offered only by the second version of the interface. A session that cannot
    // be queried is skipped, and the rest still count.
    if (FAILED(ctl.As(&ctl2))) continue;
    DWORD pid = 0;
    if (FAILED(ctl2->GetProcessId(&pid))) continue;
    pids.push_back(static_cast<quint32>(pid));
  }
  return _has_process_session(pids);
}

}  // namespace ostrel::condition_platform
