#pragma once
// The one question the maker web service answers about firmware: is there a newer version
// for this device type than the one it runs? The device's own "CHECK_UPDATE" and the
// settings view's firmware "Check" both ask it. Blocking; worker threads only.
#include <QString>

#include <functional>

namespace ostrel {

struct HttpResponse;

struct FirmwareCheckAnswer {
  enum class Kind { Available, UpToDate, Failed };
  Kind kind = Kind::Failed;
  QString latest_version;  // "?" when an available update names none
  QString firmware_url;    // where the newer image is, as the service gave it
  QString failure;         // Failed: why, in a few words ("host not found", "HTTP 500 ...")
};

// The update-check address for the given device.
QString _firmware_check_url(const QString& base, const QString& device_type, const QString& version);

// Asks <base>'s update-check endpoint. Any failure (connection, time-out, an HTTP error
// status, a reply that is not a JSON object, `success` false, no `update_available`) is
// Failed; `keep_going` returning false ends the request early (Failed).
FirmwareCheckAnswer _ask_firmware_update(const QString& base, const QString& device_type, const QString& version,
                                         double timeout_s, const std::function<bool()>& keep_going = {});

// Is a downloaded firmware answer the whole image? A connection that ends early without a
// length looks like a clean end to the HTTP client, so the answer must name its length
// (Content-Length), exactly that many bytes must have arrived, and they must be the image
// itself (no coding but identity in any Content-Encoding header, none but chunked or identity
// in any Transfer-Encoding header; ask with decode_content off). "" when whole, else why not.
QString _firmware_download_fault(const HttpResponse& resp);

}  // namespace ostrel
