// Stand-in: the CoreAudio hardware calls and records the program uses.
#pragma once
#pragma GCC system_header  // stands for a system header; include_next is a GCC extension

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>

extern "C" {

// Object ids, selectors, scopes and elements are all aliases of UInt32, so the compiler does not
// notice when two of them are swapped.
typedef SInt32 OSStatus;
typedef UInt32 AudioObjectID;
typedef AudioObjectID AudioDeviceID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

// Names one property of an object: what is asked, for which direction, and for which element. The
// same selector can give different answers per scope, as the stream configuration does for input
// and output.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// For packed linear PCM the sizes follow from each other: stereo 32-bit float has 2 x 32 / 8 = 8
// bytes per frame and, with one frame per packet, 8 bytes per packet.
struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

// The byte size covers all the channels of the buffer: 480 frames of interleaved stereo float take
// 480 x 2 x 4 = 3840 bytes.
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// A variable-length record, so sizeof is right for one buffer only. With n buffers it takes 8 + 16
// n bytes: two need 40, while sizeof gives 24.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];  // really mNumberBuffers of them
};

// The records travel as raw bytes, so their layout is pinned for a 64-bit build: 8 + 8 x 4 = 40
// for the format, 4 + 4 + 8 = 16 for a buffer, and 4 bytes of padding after the count to align the
// pointer.
static_assert(sizeof(AudioStreamBasicDescription) == 40 && sizeof(AudioBuffer) == 16 &&
              offsetof(AudioBufferList, mBuffers) == 8);

struct AudioTimeStamp;  // only ever passed through

// `inClientData` is the pointer given at registration, the way for a plain function to reach its
// object.
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
// The id shares the function pointer's type but is a handle: it is handed back to the calls below
// and must not be called.
typedef AudioDeviceIOProc AudioDeviceIOProcID;

// Which streams of one direction an I/O procedure uses; a stream turned off reaches it as a
// buffer without data.
struct AudioHardwareIOProcStreamUsage {
  // The id that AudioDeviceCreateIOProcID gave, not the address of the function.
  void* mIOProc;
  UInt32 mNumberStreams;
  // The flags start at byte 12, so three streams need 12 + 3 x 4 = 24 bytes.
  UInt32 mStreamIsOn[1];  // really mNumberStreams of them
};

// The four-character codes are multi-character literals, which GCC packs with the first character
// in the highest byte. A trailing space, as in 'uid ', is part of the code.
enum : UInt32 {
  kAudioHardwareNoError = 0,
  kAudioObjectSystemObject = 1,
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyScopeGlobal = 'glob',
  kAudioObjectPropertyScopeInput = 'inpt',
  kAudioObjectPropertyScopeOutput = 'outp',
  kAudioObjectPropertyName = 'lnam',
  kAudioHardwarePropertyDevices = 'dev#',
  kAudioHardwarePropertyDefaultInputDevice = 'dIn ',
  kAudioHardwarePropertyDefaultOutputDevice = 'dOut',
  kAudioHardwarePropertyTranslateUIDToDevice = 'uidd',
  kAudioHardwarePropertyProcessObjectList = 'prs#',
  kAudioDevicePropertyDeviceUID = 'uid ',
  kAudioDevicePropertyStreamConfiguration = 'slay',
  kAudioDevicePropertyStreamFormat = 'sfmt',
  kAudioDevicePropertyDeviceIsAlive = 'livn',
  kAudioDevicePropertyDataSource = 'ssrc',
  kAudioProcessPropertyPID = 'ppid',
  kAudioProcessPropertyIsRunningOutput = 'piro',
  kAudioHardwarePropertyRunLoop = 'rnlp',
  kAudioDevicePropertyIOProcStreamUsage = 'suse',
  kAudioTapPropertyDescription = 'tdsc',
  kAudioTapPropertyFormat = 'tfmt',
  kAudioFormatLinearPCM = 'lpcm',
  kAudioFormatFlagIsFloat = 1u << 0,
};

// Several keys share the text "uid"; what it identifies depends on the dictionary that holds it.
// The simulated aggregate looks up "master", "subdevices", "taps" and others by their literal
// text, so a change here must be made there too.
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioSubDeviceUIDKey "uid"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
// `ioDataSize` goes in as the room in `outData` and comes back as the bytes written, so it must be
// set again before each call.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
// AudioHardwareCreateProcessTap and AudioHardwareDestroyProcessTap are found at run time (dlsym).

}  // extern "C"
