/*
 * Sets volumes and reads peak meters through Core Audio. A call takes its device or session list
 * from a TTL cache, asks the object found there for a volume or meter interface, and clears that
 * cache if this fails, so the next call looks the objects up again. The enumeration helpers answer
 * nullopt on failure, which the caches do not store. HAS_CORE_AUDIO gates the volume and meter
 * calls; its probe must have run before a WindowsAudio is built, or the constructor skips its
 * meter check. Readers return -1 for "unreadable", apart from 0 for silence.
 */
#include "audio/windows_audio_win.h"

#include "audio/foreground_watcher.h"
#include "audio/session_matching.h"
#include "core/capabilities.h"

#include <functiondiscoverykeys_devpkey.h>

#include <optional>

using Microsoft::WRL::ComPtr;

namespace ostrel {

namespace {

// Each thread that calls the backend (the GUI thread, the meter poller) joins COM once. A
// thread that already joined as a single-threaded apartment (Qt's GUI thread) keeps it.
struct ComThread {
  bool joined = false;
  ComThread() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, given when the thread had already joined in this mode, counts as success and needs
    // its own CoUninitialize. RPC_E_CHANGED_MODE is a failure, and balancing it would undo a join
    // made elsewhere.
    joined = SUCCEEDED(hr);
  }
  ~ComThread() {
    if (joined) CoUninitialize();
  }
};

// The object is built on a thread's first call and destroyed when that thread ends, so joining and
// leaving COM happen on the same thread, as COM requires.
void ensure_com() { thread_local ComThread com; }

ComPtr<IMMDeviceEnumerator> enumerator() {
  ensure_com();
  ComPtr<IMMDeviceEnumerator> e;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&e)))) return nullptr;
  return e;
}

QString endpoint_id(IMMDevice* d) {
  LPWSTR id = nullptr;
  if (FAILED(d->GetId(&id)) || !id) return QString();
  const QString s = QString::fromWCharArray(id);
  // GetId allocates the string with COM's allocator and hands it to the caller, so it is copied
  // first and then freed here.
  CoTaskMemFree(id);
  return s;
}

QString friendly_name(IMMDevice* d) {
  ComPtr<IPropertyStore> props;
  if (FAILED(d->OpenPropertyStore(STGM_READ, &props))) return QString();
  PROPVARIANT v;
  // Initialising first keeps PropVariantClear valid when GetValue fails and writes nothing.
  PropVariantInit(&v);
  QString name;
  // The type check matters because a property that is not set can still come back as success, with
  // an empty variant.
  if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR && v.pwszVal)
    name = QString::fromWCharArray(v.pwszVal);
  PropVariantClear(&v);
  return name;
}

// Accepts a null device and answers null for it, so callers need only test the result. The
// returned pointer owns its reference.
template <class I>
ComPtr<I> activate(IMMDevice* d) {
  ComPtr<I> out;
  if (!d || FAILED(d->Activate(__uuidof(I), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(out.GetAddressOf()))))
    return nullptr;
  return out;
}

// Failure to reach the session list gives nullopt, while a single unreadable session is just
// skipped. An empty vector is therefore a valid answer and gets cached.
std::optional<std::vector<WindowsAudio::Session>> enumerate_sessions() {
  auto e = enumerator();
  if (!e) return std::nullopt;
  ComPtr<IMMDevice> dev;
  if (FAILED(e->GetDefaultAudioEndpoint(eRender, eMultimedia, &dev))) return std::nullopt;
  auto mgr = activate<IAudioSessionManager2>(dev.Get());
  if (!mgr) return std::nullopt;
  ComPtr<IAudioSessionEnumerator> list;
  if (FAILED(mgr->GetSessionEnumerator(&list))) return std::nullopt;
  int count = 0;
  if (FAILED(list->GetCount(&count))) return std::nullopt;
  std::vector<WindowsAudio::Session> out;
  for (int i = 0; i < count; ++i) {
    ComPtr<IAudioSessionControl> ctl;
    if (FAILED(list->GetSession(i, &ctl))) continue;
    ComPtr<IAudioSessionControl2> ctl2;
    if (FAILED(ctl.As(&ctl2))) continue;
    WindowsAudio::Session s;
    s.control = ctl2;
    DWORD pid = 0;
    // IsSystemSoundsSession says "no" with S_FALSE, which is also a success code, so it must be
    // compared with S_OK and not tested with SUCCEEDED. A session without a usable pid is still
    // stored, with an empty name that the matching loops skip.
    if (ctl2->IsSystemSoundsSession() != S_OK && SUCCEEDED(ctl2->GetProcessId(&pid)) && pid != 0)
      s.process = _process_name_of(pid);
    out.push_back(std::move(s));
  }
  return out;
}

// Collects endpoints of both directions in any state, so users of the list must filter by state
// themselves where it matters.
std::optional<std::vector<WindowsAudio::Endpoint>> enumerate_endpoints() {
  auto e = enumerator();
  if (!e) return std::nullopt;
  ComPtr<IMMDeviceCollection> coll;
  if (FAILED(e->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &coll))) return std::nullopt;
  UINT count = 0;
  if (FAILED(coll->GetCount(&count))) return std::nullopt;
  std::vector<WindowsAudio::Endpoint> out;
  for (UINT i = 0; i < count; ++i) {
    WindowsAudio::Endpoint ep;
    if (FAILED(coll->Item(i, &ep.device))) continue;
    ep.id = endpoint_id(ep.device.Get());
    // 0 is none of the device states, so an endpoint whose state cannot be read counts as not
    // active.
    if (FAILED(ep.device->GetState(&ep.state))) ep.state = 0;
    out.push_back(std::move(ep));
  }
  return out;
}

// Tests only that the enumerator can be created. A machine with no audio device plugged in still
// counts as having Core Audio.
void probe_core_audio() { HAS_CORE_AUDIO = enumerator() != nullptr; }

struct RegisterProbe {
  // Runs during static initialisation, which is how the probe gets registered without a call from
  // elsewhere.
  RegisterProbe() { _register_capability_probe(probe_core_audio); }
} register_probe;

}  // namespace

QString _process_name_of(DWORD pid) {
  if (pid == 0) return QString();
  // The limited right is enough for the image path and is granted for many processes that refuse
  // full query access.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return QString();
  wchar_t buf[512];
  // Goes in as the buffer's capacity in characters and comes back as the path length without the
  // terminator: C:\Apps\vlc.exe gives 15. A path that does not fit fails the call and leaves the
  // name empty.
  DWORD size = 512;
  QString name;
  if (QueryFullProcessImageNameW(h, 0, buf, &size)) name = _image_file_name(QString::fromWCharArray(buf, int(size)));
  CloseHandle(h);
  return name;
}

// Enumerates anew, past the caches of WindowsAudio. A process with several sessions appears once
// per session, so the list can hold duplicates.
std::optional<QStringList> _enumerate_session_processes() {
  try {
    auto sessions = enumerate_sessions();
    if (!sessions) return std::nullopt;
    QStringList names;
    for (const auto& s : *sessions) {
      if (!s.process.isEmpty()) names << s.process;
    }
    return names;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<AudioDeviceEntry>> _enumerate_active_devices() {
  try {
    auto eps = enumerate_endpoints();
    if (!eps) return std::nullopt;
    std::vector<AudioDeviceEntry> out;
    for (const auto& ep : *eps) {
      if (ep.state != DEVICE_STATE_ACTIVE) continue;
      QString name = friendly_name(ep.device.Get());
      // A nameless device stays in the list, since it is addressed by its id and the name is only
      // a label.
      if (name.isEmpty()) name = QStringLiteral("Unknown Device");
      out.push_back({name, ep.id, _device_flow(ep.id)});
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

WindowsAudio::WindowsAudio() {
  if (!HAS_CORE_AUDIO) return;
  // The meter interface ships with every Core Audio; a system without it keeps volumes.
  auto e = enumerator();
  // With no default output at this moment `_meter_ok` keeps its initial true, so meters are still
  // tried once a device appears. Only an endpoint that exists but gives no meter turns them off.
  ComPtr<IMMDevice> dev;
  if (e && SUCCEEDED(e->GetDefaultAudioEndpoint(eRender, eMultimedia, &dev)))
    _meter_ok = activate<IAudioMeterInformation>(dev.Get()) != nullptr;
}

TtlCache<ComPtr<IMMDevice>>& WindowsAudio::_endpoint_cache(EDataFlow flow) {
  return flow == eRender ? _speaker : _mic;
}

// A failed lookup stores nothing, so the next call tries again at once. The result is a copy with
// its own reference and stays valid if another thread clears the cache meanwhile.
ComPtr<IMMDevice> WindowsAudio::_endpoint(EDataFlow flow) {
  auto v = _endpoint_cache(flow).get([flow]() -> std::optional<ComPtr<IMMDevice>> {
    auto e = enumerator();
    if (!e) return std::nullopt;
    ComPtr<IMMDevice> dev;
    if (FAILED(e->GetDefaultAudioEndpoint(flow, eMultimedia, &dev))) return std::nullopt;
    return dev;
  });
  return v ? *v : nullptr;
}

// The list is refilled only when older than 2 s: filled at 10.0, it still answers at 12.0 and is
// enumerated again at 12.1. A newly started application can stay unseen for that long.
std::shared_ptr<const std::vector<WindowsAudio::Session>> WindowsAudio::_sessions() {
  return _sessions_cache.get(enumerate_sessions);
}

std::shared_ptr<const std::vector<WindowsAudio::Endpoint>> WindowsAudio::_devices() {
  return _devices_cache.get(enumerate_endpoints);
}

bool WindowsAudio::_with_volume(EDataFlow flow, const std::function<HRESULT(IAudioEndpointVolume*)>& op) {
  if (!HAS_CORE_AUDIO) return false;
  try {
    auto dev = _endpoint(flow);
    if (!dev) return false;
    auto vol = activate<IAudioEndpointVolume>(dev.Get());
    // A failed activation, a failed `op` and an exception all fall through to the clear below, so
    // a default device that has gone or changed is looked up again on the next call.
    if (vol && SUCCEEDED(op(vol.Get()))) return true;
  } catch (...) {
  }
  _endpoint_cache(flow).clear();
  return false;
}

void WindowsAudio::set_master(double fraction) {
  // Core Audio rejects a scalar outside 0.0 to 1.0, and that error would be taken for a lost
  // device and drop the cached endpoint.
  const float f = static_cast<float>(_clamp01(fraction));
  _with_volume(eRender, [f](IAudioEndpointVolume* v) { return v->SetMasterVolumeLevelScalar(f, nullptr); });
}

void WindowsAudio::mute_master(bool muted) {
  _with_volume(eRender, [muted](IAudioEndpointVolume* v) { return v->SetMute(muted ? TRUE : FALSE, nullptr); });
}

double WindowsAudio::get_master() {
  float level = -1.0f;
  if (!_with_volume(eRender, [&](IAudioEndpointVolume* v) { return v->GetMasterVolumeLevelScalar(&level); }))
    return -1.0;
  return level;
}

int WindowsAudio::get_master_mute_state() {
  BOOL muted = FALSE;
  if (!_with_volume(eRender, [&](IAudioEndpointVolume* v) { return v->GetMute(&muted); })) return -1;
  return muted ? 1 : 0;
}

void WindowsAudio::set_mic(double fraction) {
  const float f = static_cast<float>(_clamp01(fraction));
  _with_volume(eCapture, [f](IAudioEndpointVolume* v) { return v->SetMasterVolumeLevelScalar(f, nullptr); });
}

// Follows the same steps as _with_volume, but for the meter: 0.0 means a silent endpoint, -1.0 one
// that could not be read.
double WindowsAudio::_endpoint_peak(EDataFlow flow) {
  if (!HAS_CORE_AUDIO || !_meter_ok) return -1.0;
  try {
    auto dev = _endpoint(flow);
    if (!dev) return -1.0;
    auto meter = activate<IAudioMeterInformation>(dev.Get());
    float peak = 0.0f;
    if (meter && SUCCEEDED(meter->GetPeakValue(&peak))) return peak;
  } catch (...) {
  }
  _endpoint_cache(flow).clear();
  return -1.0;
}

double WindowsAudio::get_master_peak() { return _endpoint_peak(eRender); }
double WindowsAudio::get_mic_peak() { return _endpoint_peak(eCapture); }

void WindowsAudio::_set_sessions(const std::function<bool(const QString&)>& match, double fraction) {
  if (!HAS_CORE_AUDIO) return;
  const float f = static_cast<float>(_clamp01(fraction));
  try {
    auto sessions = _sessions();
    if (!sessions) return;
    for (const Session& s : *sessions) {
      // The empty name is ruled out before `match` runs, so system sounds and unidentified
      // sessions are left alone whatever the matcher says. The loop goes on after a hit because
      // one application can own several sessions.
      if (s.process.isEmpty() || !match(s.process)) continue;
      ComPtr<ISimpleAudioVolume> vol;
      if (FAILED(s.control.As(&vol)) || FAILED(vol->SetMasterVolume(f, nullptr))) {
        // One failure ends the pass: sessions already handled keep the new level, and the rest
        // wait for a later call, which enumerates afresh.
        _sessions_cache.clear();
        return;
      }
    }
  } catch (...) {
    _sessions_cache.clear();
  }
}

void WindowsAudio::set_app(const QStringList& keywords, double fraction) {
  _set_sessions([&](const QString& p) { return _session_matches_keywords(p, keywords); }, fraction);
}

void WindowsAudio::set_app_by_name(const QString& name, double fraction) {
  _set_sessions([&](const QString& p) { return _session_matches_name(p, name); }, fraction);
}

void WindowsAudio::set_active_window(double fraction) {
  // The foreground process is looked up on each call, so the slider follows the focus. With no
  // name nothing is changed.
  const QString name = _get_foreground_process_name();
  if (name.isEmpty()) return;
  set_app_by_name(name, fraction);
}

void WindowsAudio::set_device_volume(const QString& device_id, double fraction) {
  if (!HAS_CORE_AUDIO || device_id.isEmpty()) return;
  const float f = static_cast<float>(_clamp01(fraction));
  try {
    auto devices = _devices();
    if (!devices) return;
    for (const Endpoint& ep : *devices) {
      // The state is the one seen at the last enumeration. A matching but inactive endpoint is
      // passed over without dropping the cache.
      if (ep.id != device_id || ep.state != DEVICE_STATE_ACTIVE) continue;
      auto vol = activate<IAudioEndpointVolume>(ep.device.Get());
      if (!vol || FAILED(vol->SetMasterVolumeLevelScalar(f, nullptr))) _devices_cache.clear();
      return;
    }
  } catch (...) {
    _devices_cache.clear();
  }
}

double WindowsAudio::_peak_of_sessions(const std::function<bool(const QString&)>& match, bool attenuate) {
  if (!HAS_CORE_AUDIO || !_meter_ok) return -1.0;
  try {
    auto sessions = _sessions();
    if (!sessions) return -1.0;
    // The loudest matching session wins: raw peaks of 0.2 and 0.6 give 0.6. Starting at -1.0 keeps
    // "no session matches" apart from a matching session that is silent.
    double best = -1.0;
    for (const Session& s : *sessions) {
      if (s.process.isEmpty() || !match(s.process)) continue;
      ComPtr<IAudioMeterInformation> meter;
      float peak = 0.0f;
      if (FAILED(s.control.As(&meter)) || FAILED(meter->GetPeakValue(&peak))) {
        _sessions_cache.clear();
        return -1.0;
      }
      // Both start as unreadable, and without `attenuate` they stay so, which yields the raw peak.
      // A failed mute or volume read does the same and, unlike a failed meter, keeps the cache.
      int muted = -1;
      double volume = -1.0;
      ComPtr<ISimpleAudioVolume> vol;
      if (attenuate && SUCCEEDED(s.control.As(&vol))) {
        BOOL m = FALSE;
        float v = 0.0f;
        if (SUCCEEDED(vol->GetMute(&m))) muted = m ? 1 : 0;
        if (SUCCEEDED(vol->GetMasterVolume(&v))) volume = v;
      }
      best = std::max(best, _attenuated_peak(peak, attenuate, muted, volume));
    }
    return best;
  } catch (...) {
    _sessions_cache.clear();
    return -1.0;
  }
}

double WindowsAudio::get_app_peak_by_name(const QString& name, bool attenuate) {
  return _peak_of_sessions([&](const QString& p) { return _session_matches_name(p, name); }, attenuate);
}

double WindowsAudio::get_app_peak_keywords(const QStringList& keywords, bool attenuate) {
  return _peak_of_sessions([&](const QString& p) { return _session_matches_keywords(p, keywords); }, attenuate);
}

double WindowsAudio::get_active_window_peak(bool attenuate) {
  try {
    const QString name = _get_foreground_process_name();
    if (name.isEmpty()) return -1.0;
    return get_app_peak_by_name(name, attenuate);
  } catch (...) {
    return -1.0;
  }
}

double WindowsAudio::get_device_peak(const QString& device_id) {
  if (!HAS_CORE_AUDIO || device_id.isEmpty() || !_meter_ok) return -1.0;
  try {
    auto devices = _devices();
    if (!devices) return -1.0;
    for (const Endpoint& ep : *devices) {
      if (ep.id != device_id) continue;
      auto meter = activate<IAudioMeterInformation>(ep.device.Get());
      float peak = 0.0f;
      if (meter && SUCCEEDED(meter->GetPeakValue(&peak))) return peak;
      // Reached only when the id was found but its meter could not be read. An unknown id ends the
      // loop and leaves the cache in place.
      _devices_cache.clear();
      return -1.0;
    }
  } catch (...) {
    _devices_cache.clear();
  }
  return -1.0;
}

// The caches are cleared one after another, each under its own lock. A call already holding a list
// finishes with it, and `_meter_ok` keeps what the constructor found.
void WindowsAudio::invalidate_caches() {
  _speaker.clear();
  _mic.clear();
  _devices_cache.clear();
  _sessions_cache.clear();
}

}  // namespace ostrel
