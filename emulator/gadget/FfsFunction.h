// The device model served as a FunctionFS function: descriptors written to
// ep0, the vendor requests answered on ep0, command frames read from the
// bulk OUT endpoint and one reply frame per command written to bulk IN.
#pragma once

#include "device/MirelDevice.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirel::gadget {

// What ep0 told of the function's life, for the caller to report.
enum class FunctionEvent { Bound, Unbound, Enabled, Disabled, Suspended, Resumed };
const char* EventName(FunctionEvent event);

class FfsFunction {
 public:
  // Writes the descriptors into the FunctionFS mounted at `directory` and
  // opens its endpoints; the bulk endpoints are served from then on, on
  // threads of their own. Throws std::runtime_error. SIGUSR1 is taken for
  // waking those threads.
  FfsFunction(const std::string& directory, MirelDevice& device);
  // Stops the endpoint threads and closes the files.
  ~FfsFunction();
  FfsFunction(const FfsFunction&) = delete;
  FfsFunction& operator=(const FfsFunction&) = delete;

  // ep0: readable when events wait; then call HandleControl().
  int ControlDescriptor() const { return m_ep0; }
  // Readable once the model has asked to be unplugged and its last reply
  // has gone to the host; what the host sends after that point never
  // reaches the model.
  int UnplugDescriptor() const { return m_unplugEvent; }
  // Handles the events ep0 has waiting, answering requests on the way.
  std::vector<FunctionEvent> HandleControl();

 private:
  void WriteDescriptors();
  void AnswerSetup(const uint8_t* setup);
  void ServeOut();
  void ServeIn();
  // One bulk OUT transfer as the host sent it; empty when it failed.
  size_t ReadTransfer(std::vector<uint8_t>& buffer);
  bool WriteReply(const std::vector<uint8_t>& reply);
  // Signals the unplug once the model asks for it and its last reply has
  // gone (afterReply: this thread has just written one, or a stall).
  void CheckUnplug(bool afterReply);
  // Wakes the IN thread: a reply was queued, or the stop is asked.
  void Notify();
  void Stop(std::thread& thread, const std::atomic<bool>& done);

  MirelDevice& m_device;
  int m_ep0 = -1;
  int m_in = -1;
  int m_out = -1;
  int m_unplugEvent = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_outDone{false};
  std::atomic<bool> m_inDone{false};
  std::mutex m_mutex;  // guards the two below and the wake-up
  std::condition_variable m_replyQueued;
  bool m_writing = false;  // a reply is on its way to the host
  bool m_unplugSignalled = false;
  bool m_hostMovedOn = false;  // a transfer came after the unplug was due
  std::thread m_outThread;
  std::thread m_inThread;
};

}  // namespace mirel::gadget
