#pragma once
// The Windows backend over Core Audio: default endpoints, every endpoint by id, and the audio
// sessions of the default output with their volumes and meters. Endpoints and sessions are
// cached (5 s, sessions 2 s); the volume and meter interfaces are activated anew on every
// call, and a failure drops the cache that supplied the object.
#include "audio/audio_backend.h"
#include "audio/ttl_cache.h"

#include <windows.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#if defined(__MINGW32__)
// MinGW's endpointvolume.h only declares the endpoint meter; its four methods, in vtable order.
MIDL_INTERFACE("C02216F6-8C67-4B5B-9D00-D008E73E0064")
IAudioMeterInformation : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetPeakValue(float* pfPeak) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* pnChannelCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 u32ChannelCount, float* afPeakValues) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* pdwHardwareSupportMask) = 0;
};
__CRT_UUID_DECL(IAudioMeterInformation, 0xC02216F6, 0x8C67, 0x4B5B, 0x9D, 0x00, 0xD0, 0x08, 0xE7, 0x3E, 0x00, 0x64)
#endif

#include <vector>

namespace ostrel {

class WindowsAudio : public AudioBackend {
 public:
  static constexpr double _CACHE_TTL = 5.0;
  static constexpr double _SESSION_TTL = 2.0;

  WindowsAudio();

  void set_master(double fraction) override;
  void mute_master(bool muted) override;
  double get_master() override;
  int get_master_mute_state() override;
  void set_mic(double fraction) override;
  void set_app(const QStringList& keywords, double fraction) override;
  void set_app_by_name(const QString& name, double fraction) override;
  void set_active_window(double fraction) override;
  void set_device_volume(const QString& device_id, double fraction) override;
  double get_master_peak() override;
  double get_mic_peak() override;
  double get_app_peak_by_name(const QString& name, bool attenuate) override;
  double get_app_peak_keywords(const QStringList& keywords, bool attenuate) override;
  double get_active_window_peak(bool attenuate) override;
  double get_device_peak(const QString& device_id) override;
  void invalidate_caches() override;

  struct Endpoint {
    Microsoft::WRL::ComPtr<IMMDevice> device;
    QString id;
    DWORD state = 0;
  };
  struct Session {
    Microsoft::WRL::ComPtr<IAudioSessionControl2> control;
    QString process;  // "" for the system-sounds session
  };

 private:
  Microsoft::WRL::ComPtr<IMMDevice> _endpoint(EDataFlow flow);
  TtlCache<Microsoft::WRL::ComPtr<IMMDevice>>& _endpoint_cache(EDataFlow flow);
  std::shared_ptr<const std::vector<Session>> _sessions();
  std::shared_ptr<const std::vector<Endpoint>> _devices();
  // Runs `op` on the endpoint volume of the default endpoint; false (and the cache dropped)
  // on any failure.
  bool _with_volume(EDataFlow flow, const std::function<HRESULT(IAudioEndpointVolume*)>& op);
  double _endpoint_peak(EDataFlow flow);
  // Sets every session for which `match` holds; drops the session cache on failure.
  void _set_sessions(const std::function<bool(const QString&)>& match, double fraction);
  double _peak_of_sessions(const std::function<bool(const QString&)>& match, bool attenuate);

  bool _meter_ok = true;
  TtlCache<Microsoft::WRL::ComPtr<IMMDevice>> _speaker{_CACHE_TTL};
  TtlCache<Microsoft::WRL::ComPtr<IMMDevice>> _mic{_CACHE_TTL};
  TtlCache<std::vector<Endpoint>> _devices_cache{_CACHE_TTL};
  TtlCache<std::vector<Session>> _sessions_cache{_SESSION_TTL};
};

// The executable file name of process `pid`, or "".
QString _process_name_of(DWORD pid);

}  // namespace ostrel
