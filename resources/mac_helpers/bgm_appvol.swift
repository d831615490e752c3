// bgm_appvol: plays one application at a given volume through the BackgroundMusic virtual
// audio device. Built on first use by Ostrel Control with `swiftc bgm_appvol.swift -o bgm_appvol`.
//
// Usage: bgm_appvol set <bundle id> <volume 0-100> <process id>
//
// The driver keeps a per-application relative volume (0-100, where 50 leaves the application
// as it is); a volume of 100 % maps to 50 so the slider's top is the application's own level.
import CoreAudio
import Foundation

let bgmDeviceUID = "BGMDevice"
// The driver's custom property holding the list of per-application volumes ('apvs').
let appVolumesProperty: AudioObjectPropertySelector = 0x6170_7673

func fail(_ message: String) -> Never {
  FileHandle.standardError.write((message + "\n").data(using: .utf8)!)
  exit(1)
}

func bgmDevice() -> AudioObjectID? {
  var address = AudioObjectPropertyAddress(
    mSelector: kAudioHardwarePropertyTranslateUIDToDevice,
    mScope: kAudioObjectPropertyScopeGlobal,
    mElement: kAudioObjectPropertyElementMaster)
  var uid = bgmDeviceUID as CFString
  var device = AudioObjectID(kAudioObjectUnknown)
  var size = UInt32(MemoryLayout<AudioObjectID>.size)
  let status = withUnsafeMutablePointer(to: &uid) { uidPointer -> OSStatus in
    AudioObjectGetPropertyData(
      AudioObjectID(kAudioObjectSystemObject), &address,
      UInt32(MemoryLayout<CFString>.size), uidPointer, &size, &device)
  }
  guard status == noErr, device != AudioObjectID(kAudioObjectUnknown) else { return nil }
  return device
}

let args = CommandLine.arguments
guard args.count == 5, args[1] == "set" else {
  fail("usage: bgm_appvol set <bundle id> <volume 0-100> <process id>")
}
let bundleID = args[2]
guard let volume = Int(args[3]), let pid = Int32(args[4]) else { fail("volume and process id must be numbers") }
let clamped = max(0, min(100, volume))
let relative = Int(Double(clamped) / 2.0 + 0.5)

guard let device = bgmDevice() else { fail("the BackgroundMusic device is not installed") }

var address = AudioObjectPropertyAddress(
  mSelector: appVolumesProperty,
  mScope: kAudioObjectPropertyScopeGlobal,
  mElement: kAudioObjectPropertyElementMaster)
let entry: [String: Any] = ["pid": NSNumber(value: pid), "bid": bundleID as NSString, "rvol": NSNumber(value: relative)]
var entries = [entry] as CFArray
let status = AudioObjectSetPropertyData(
  device, &address, 0, nil, UInt32(MemoryLayout<CFArray>.size), &entries)
if status != noErr { fail("the driver refused the volume (status \(status))") }
