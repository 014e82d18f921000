/*
 * Answers the usbfs ioctls of one emulated device node from a MirelDevice model. OnIoctl receives
 * each request, Handle decides the result under m_mutex, and the client is completed after the
 * lock is dropped. A submitted control or bulk OUT URB finishes at once, while a bulk IN URB waits
 * in m_pendingIn until the model has a reply; finished URBs queue per client in m_completed until
 * that client reaps them. The keys of m_completed also serve as the register of clients that have
 * the node open, which Clients and WaitUntilClosed rely on. Disconnect fails the waiting reads but
 * leaves the queues to be reaped.
 */
#include "umockdev/UsbfsEmulation.h"

#include "device/DeviceDescription.h"

#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace mirel {
namespace {

constexpr size_t kSetupSize = 8;
// Fields of the setup packet.
constexpr size_t kSetupValue = 2;
constexpr size_t kSetupIndex = 4;
constexpr size_t kSetupLength = 6;
constexpr unsigned kDescriptorIndexMask = 0xFF;  // low byte of wValue
// Reaping after a disconnect may be advertised because Handle serves reaps before it looks at
// m_connected.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
// Negative, so it cannot be mistaken for a byte count; 0 is a valid result of a transfer without
// data.
constexpr long kStall = -1;
constexpr size_t kStatusSize = 2;  // GET_STATUS answer

// Resolves a pointer in client memory; the caller owns the result.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
  // No GError is asked for, so a failure shows only as a null result, which callers turn into
  // EFAULT.
  return umockdev_ioctl_data_resolve(data, offset, length, nullptr);
}

// Reads the unsigned int an ioctl argument points to.
bool ReadUint(UMockdevIoctlData* arg, unsigned int& value) {
  UMockdevIoctlData* data = Resolve(arg, 0, sizeof value);
  if (!data) return false;
  std::memcpy(&value, data->data, sizeof value);
  g_object_unref(data);
  return true;
}

// Copies the requested part of a descriptor; -1 when there is none.
long CopyDescriptor(const std::vector<uint8_t>& descriptor, uint8_t* data, uint16_t length) {
  // A host may ask for less than the whole: an 18-byte descriptor requested with length 8 yields
  // its first 8 bytes and the result 8.
  const size_t n = std::min<size_t>(descriptor.size(), length);
  std::copy_n(descriptor.begin(), n, data);
  return static_cast<long>(n);
}

}  // namespace

// With `configured` false the configuration descriptor stalls, and claiming an interface or
// selecting a configuration fails. `onUnplugDue` is called from OnIoctl with m_mutex released but
// m_ownerMutex held, so it may call methods that take m_mutex, but not DetachOwner.
UsbfsEmulation::UsbfsEmulation(MirelDevice& device, bool configured, bool interfaceBusy, bool setConfigurationFails,
                               std::function<void()> onUnplugDue)
    : m_device(device),
      m_configured(configured),
      m_interfaceBusy(interfaceBusy),
      m_setConfigurationFails(setConfigurationFails),
      m_onUnplugDue(std::move(onUnplugDue)) {}

// URBs never reaped still hold references to client memory, both the waiting reads and the
// finished ones.
UsbfsEmulation::~UsbfsEmulation() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& urb : m_pendingIn) Release(urb);
  for (auto& [client, urbs] : m_completed)
    for (auto& urb : urbs) Release(urb);
}

gboolean UsbfsEmulation::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* emulation = static_cast<UsbfsEmulation*>(self);
  bool unplugDue = false;
  Result result{};
  std::vector<gpointer> release;
  {
    std::lock_guard<std::mutex> lock(emulation->m_mutex);
    emulation->m_completed[client];  // first sight of a client registers it
    result = emulation->Handle(client, umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client),
                               unplugDue);
    // Taken out under the lock, so that this call drops just the references its own reap queued
    // and not those of another client's ioctl.
    release.swap(emulation->m_releaseAfterComplete);
  }
  // Completing writes resolved memory (a reaped URB) back to the client, so
  // references are dropped only afterwards.
  umockdev_ioctl_client_complete(client, result.value, result.error);
  for (gpointer object : release) g_object_unref(object);
  // Runs without m_mutex, since a callback that disconnects the device needs that lock. Holding
  // m_ownerMutex makes DetachOwner wait for a callback already under way.
  if (unplugDue) {
    std::lock_guard<std::mutex> lock(emulation->m_ownerMutex);
    if (emulation->m_onUnplugDue) emulation->m_onUnplugDue();
  }
  // TRUE tells umockdev that the ioctl has been dealt with here.
  return TRUE;
}

struct UsbfsEmulation::ClientWatch {
  UsbfsEmulation* emulation;
  UMockdevIoctlBase* handler;  // a reference: it owns the emulation
};

// Registers a client as soon as it opens the node, so that one which has not sent an ioctl yet
// already counts as open.
void UsbfsEmulation::OnClientConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self) {
  auto* emulation = static_cast<UsbfsEmulation*>(self);
  {
    std::lock_guard<std::mutex> lock(emulation->m_mutex);
    emulation->m_completed[client];
  }
  auto* watch = new ClientWatch{emulation, UMOCKDEV_IOCTL_BASE(g_object_ref(handler))};
  // The weak reference does not keep the client alive; it only has OnClientFinalized called when
  // the client object goes.
  g_object_weak_ref(G_OBJECT(client), OnClientFinalized, watch);
}

void UsbfsEmulation::OnClientFinalized(gpointer data, GObject* client) {
  auto* watch = static_cast<ClientWatch*>(data);
  // Dropped while the client still counts: the testbed keeps its own
  // reference until no client does, so this one is never the last. A
  // handler finalised here, on umockdev's worker once its testbed has gone,
  // would leave the node's ioctl listener open for good.
  g_object_unref(watch->handler);
  // The emulation may be deleted as soon as the client no longer counts:
  // nothing of it is touched after this.
  OnClientVanished(watch->handler, reinterpret_cast<UMockdevIoctlClient*>(client), watch->emulation);
  delete watch;
}

// Drops everything held for a client: its waiting reads, its claims and its unreaped URBs. The
// waiting reads must go too, or a later reply would be spent on a client that no longer exists and
// Complete would enter it in m_completed again.
void UsbfsEmulation::OnClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* emulation = static_cast<UsbfsEmulation*>(self);
  std::lock_guard<std::mutex> lock(emulation->m_mutex);
  auto& pending = emulation->m_pendingIn;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->client != client) {
      ++it;
      continue;
    }
    Release(*it);
    it = pending.erase(it);
  }
  emulation->m_claims.erase(client);  // closing the node releases them
  auto found = emulation->m_completed.find(client);
  if (found != emulation->m_completed.end()) {
    for (auto& urb : found->second) Release(urb);
    emulation->m_completed.erase(found);
  }
  // Under the lock: a waiter that wakes may delete the emulation once it
  // has the lock again.
  emulation->m_clientGone.notify_all();
}

// Returns the ioctl's value and errno: {-1, errno} for a failure, otherwise a value of 0 or more.
// `unplugDue` is only ever set to true here, never cleared, and OnIoctl acts on it after
// unlocking.
UsbfsEmulation::Result UsbfsEmulation::Handle(UMockdevIoctlClient* client, unsigned long request,
                                              UMockdevIoctlData* arg, bool& unplugDue) {
  // Reaping still works after a disconnect, as with the kernel. A reply
  // that was not ready at its submit may be by now: libusb keeps reaping
  // while it waits, so this is where a latency ends.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    DeliverReplies();
    // Delivering may just have handed over the last reply, which is what a due unplug waits for.
    CheckUnplugDue(unplugDue);
    return Reap(client, arg);
  }
  if (!m_connected) return {-1, ENODEV};

  unsigned int value = 0;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = Resolve(arg, 0, sizeof kCapabilities);
      if (!caps) return {-1, EFAULT};
      std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
      g_object_unref(caps);
      return {0, 0};
    }
    case USBDEVFS_SUBMITURB:
      return Submit(client, arg, unplugDue);
    case USBDEVFS_DISCARDURB:
      return Discard(client, arg);
    case USBDEVFS_SETCONFIGURATION:
      if (!ReadUint(arg, value)) return {-1, EFAULT};
      // -1 and 0 unconfigure, which any device allows.
      if (value == static_cast<unsigned int>(-1) || value == 0) return {0, 0};
      if (!m_configured || value != usb::kConfigurationValue) return {-1, EINVAL};
      return m_setConfigurationFails ? Result{-1, EIO} : Result{0, 0};
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:  // its first member is the interface
      if (request == USBDEVFS_CLAIMINTERFACE && m_interfaceBusy) return {-1, EBUSY};
      [[fallthrough]];
    case USBDEVFS_RELEASEINTERFACE: {
      if (!ReadUint(arg, value)) return {-1, EFAULT};
      if (!m_configured || value != usb::kInterfaceNumber) return {-1, ENOENT};
      auto& claims = m_claims[client];
      if (request == USBDEVFS_RELEASEINTERFACE)
        claims.erase(value);
      else
        claims.insert(value);
      // The lookup above creates an entry even for a release with nothing claimed, so an empty one
      // is removed again.
      if (claims.empty()) m_claims.erase(client);
      return {0, 0};
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // no kernel driver to detach or attach
      // ENODATA is how usbfs says that no driver is bound to the interface, which libusb does not
      // treat as a fault of the device.
      return {-1, ENODATA};
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      if (!ReadUint(arg, value)) return {-1, EFAULT};
      return value == usb::kEndpointIn || value == usb::kEndpointOut ? Result{0, 0} : Result{-1, ENOENT};
    case USBDEVFS_RESET:
      return {0, 0};
    case USBDEVFS_GET_SPEED:
      // The speed is the return value of the ioctl itself, not something written through the
      // argument.
      return {USB_SPEED_FULL, 0};
    case USBDEVFS_CONTROL:
      return SyncControl(arg);
    default:
      return {-1, ENOTTY};
  }
}

// Resolves the URB and then the buffer it points to. Both references pass into `saved`, and from
// there to whichever queue the URB ends in; every path that refuses the URB has to drop them
// itself.
UsbfsEmulation::Result UsbfsEmulation::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool& unplugDue) {
  UMockdevIoctlData* urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (!urbData) return {-1, EFAULT};
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  // The length is a signed int; a negative one would become a huge size_t in the casts below.
  if (urb->buffer_length < 0) {
    g_object_unref(urbData);
    return {-1, EINVAL};
  }
  // Stays null for a zero-length transfer, so later users must check it before reading through it.
  UMockdevIoctlData* buffer = nullptr;
  if (urb->buffer_length > 0) {
    buffer = Resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb->buffer_length));
    if (!buffer) {
      g_object_unref(urbData);
      return {-1, EFAULT};
    }
  }
  Urb saved{client, urbData, buffer};
  switch (urb->type) {
    case USBDEVFS_URB_TYPE_CONTROL:
      return SubmitControl(saved);
    case USBDEVFS_URB_TYPE_BULK:
      return SubmitBulk(saved, unplugDue);
    default:  // the device has no interrupt or isochronous endpoints
      Release(saved);
      return {-1, EINVAL};
  }
}

UsbfsEmulation::Result UsbfsEmulation::SubmitControl(Urb urb) {
  auto* header = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
  const size_t bufferLength = static_cast<size_t>(header->buffer_length);
  // The buffer holds the 8 setup bytes followed by the data: with wLength 18 it needs at least 26
  // bytes. The first test must come first, because a shorter buffer has no complete wLength to
  // read and may be null.
  if (bufferLength < kSetupSize || kSetupSize + usb::ReadLe16(urb.buffer->data + kSetupLength) > bufferLength) {
    Release(urb);
    return {-1, EINVAL};
  }
  const long moved = Control(urb.buffer->data, urb.buffer->data + kSetupSize);
  // A stall is the outcome of the transfer, not of the submit: the ioctl returns 0 and the host
  // finds -EPIPE when it reaps. The actual length leaves out the setup bytes.
  if (moved < 0)
    Complete(urb, -EPIPE, 0);
  else
    Complete(urb, 0, static_cast<size_t>(moved));
  return {0, 0};
}

// The synchronous form has no URB to reap, so the byte count or EPIPE is the result of the ioctl
// itself.
UsbfsEmulation::Result UsbfsEmulation::SyncControl(UMockdevIoctlData* arg) {
  UMockdevIoctlData* transfer = Resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
  if (!transfer) return {-1, EFAULT};
  auto* ctrl = reinterpret_cast<usbdevfs_ctrltransfer*>(transfer->data);
  // The struct has its fields in host order, while Control reads a little-endian setup packet: a
  // wValue of 0x0100 becomes the bytes 00 01.
  uint8_t setup[kSetupSize] = {ctrl->bRequestType,
                               ctrl->bRequest,
                               static_cast<uint8_t>(ctrl->wValue),
                               static_cast<uint8_t>(ctrl->wValue >> 8),
                               static_cast<uint8_t>(ctrl->wIndex),
                               static_cast<uint8_t>(ctrl->wIndex >> 8),
                               static_cast<uint8_t>(ctrl->wLength),
                               static_cast<uint8_t>(ctrl->wLength >> 8)};
  UMockdevIoctlData* data = nullptr;
  if (ctrl->wLength > 0) {
    data = Resolve(transfer, offsetof(usbdevfs_ctrltransfer, data), ctrl->wLength);
    if (!data) {
      g_object_unref(transfer);
      return {-1, EFAULT};
    }
  }
  const long moved = Control(setup, data ? data->data : nullptr);
  if (data) g_object_unref(data);
  g_object_unref(transfer);
  return moved < 0 ? Result{-1, EPIPE} : Result{moved, 0};
}

// Serves both control paths and returns the bytes put into `data`, or kStall. `data` must have
// room for wLength bytes and may be null only when wLength is 0, which is why every copy is capped
// by `length`.
long UsbfsEmulation::Control(const uint8_t* setup, uint8_t* data) {
  const uint8_t requestType = setup[0];
  const uint8_t request = setup[1];
  const uint16_t value = usb::ReadLe16(setup + kSetupValue);
  const uint16_t index = usb::ReadLe16(setup + kSetupIndex);
  const uint16_t length = usb::ReadLe16(setup + kSetupLength);
  const bool in = (requestType & USB_DIR_IN) != 0;

  if ((requestType & USB_TYPE_MASK) == USB_TYPE_VENDOR) {
    // For a vendor OUT request the model gets the setup fields only, and no data bytes are counted
    // as moved.
    if (!in) return m_device.HandleControlOut(requestType, request, value, index) ? 0 : kStall;
    auto answer = m_device.HandleControlIn(requestType, request, value, index, length);
    if (!answer) return kStall;
    const size_t n = std::min<size_t>(answer->size(), length);
    std::copy_n(answer->begin(), n, data);
    return static_cast<long>(n);
  }
  if ((requestType & USB_TYPE_MASK) != USB_TYPE_STANDARD) return kStall;

  switch (request) {
    case USB_REQ_GET_DESCRIPTOR:
      if (!in) return kStall;
      // The high byte of wValue is the descriptor type and the low byte its index: 0x0200 asks for
      // configuration descriptor 0.
      switch (value >> 8) {
        case USB_DT_DEVICE:
          return CopyDescriptor(usb::DeviceDescriptorBytes(m_configured), data, length);
        case USB_DT_CONFIG:
          if (!m_configured || (value & kDescriptorIndexMask) != 0) return kStall;
          return CopyDescriptor(usb::ConfigurationDescriptorBytes(), data, length);
        default:  // no strings, no others
          return kStall;
      }
    case USB_REQ_GET_STATUS:
      if (!in) return kStall;
      std::fill_n(data, std::min<size_t>(kStatusSize, length), 0);
      return static_cast<long>(std::min<size_t>(kStatusSize, length));
    case USB_REQ_GET_CONFIGURATION:
      // Without room for one byte `data` may be null, so this has to be ruled out before the
      // write.
      if (!in || length < 1) return kStall;
      data[0] = m_configured ? usb::kConfigurationValue : 0;
      return 1;
    case USB_REQ_SET_CONFIGURATION:
    case USB_REQ_SET_INTERFACE:
    case USB_REQ_CLEAR_FEATURE:
    case USB_REQ_SET_FEATURE:
      // Accepted without effect: no state of the emulation changes.
      return in ? kStall : 0;
    default:
      return kStall;
  }
}

// An OUT transfer goes to the model at once, while an IN transfer only joins the waiting reads.
// Replies are delivered after either, since a frame just sent may answer a read that was already
// waiting, and a new read may find a reply ready.
UsbfsEmulation::Result UsbfsEmulation::SubmitBulk(Urb urb, bool& unplugDue) {
  auto* header = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
  const size_t length = static_cast<size_t>(header->buffer_length);
  if (header->endpoint == usb::kEndpointOut) {
    const auto taken = m_device.HandleBulkOut(urb.buffer ? urb.buffer->data : nullptr, length);
    // A stall fails the transfer with no byte sent, as the kernel says it.
    if (taken)
      Complete(urb, 0, *taken);
    else
      Complete(urb, -EPIPE, 0);
  } else if (header->endpoint == usb::kEndpointIn) {
    m_pendingIn.push_back(urb);
  } else {
    Release(urb);
    return {-1, ENOENT};
  }
  DeliverReplies();
  CheckUnplugDue(unplugDue);
  return {0, 0};
}

// Reports a due unplug once at most: m_unplugReported stays set, so further submits and reaps do
// not trigger the callback again.
void UsbfsEmulation::CheckUnplugDue(bool& unplugDue) {
  // The unplug waits until the last reply has gone to a read.
  if (m_connected && m_device.UnplugDue() && !m_device.HasReply() && !m_unplugReported) {
    m_unplugReported = true;
    unplugDue = true;
  }
}

// Pairs replies with waiting reads in order of arrival, one reply to one read, whichever client
// submitted it. A reply is taken from the model only while a read waits, so none is lost for want
// of a reader.
void UsbfsEmulation::DeliverReplies() {
  while (!m_pendingIn.empty()) {
    auto reply = m_device.TakeReply();
    if (!reply) return;
    Urb urb = m_pendingIn.front();
    m_pendingIn.pop_front();
    const size_t capacity = static_cast<size_t>(reinterpret_cast<usbdevfs_urb*>(urb.urb->data)->buffer_length);
    // A 100-byte reply to a 64-byte read fills the 64 bytes and completes with -EOVERFLOW; the
    // other 36 bytes are dropped, not kept for the next read.
    const size_t n = std::min(capacity, reply->size());
    if (n > 0) std::copy_n(reply->begin(), n, urb.buffer->data);
    // More than the read asked for is babble, as on a real bus.
    Complete(urb, reply->size() > capacity ? -EOVERFLOW : 0, n);
  }
}

// Writes the outcome into the resolved URB and queues it for its client. `status` is 0 or a
// negative errno, as in the kernel's URBs. The references move along with the URB, so the caller
// must not release them.
void UsbfsEmulation::Complete(Urb urb, int status, size_t actualLength) {
  auto* header = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
  header->status = status;
  header->actual_length = static_cast<int>(actualLength);
  m_completed[urb.client].push_back(urb);
}

UsbfsEmulation::Result UsbfsEmulation::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // A blocking reap is answered like a non-blocking one: libusb never
  // blocks in it, and nothing here could wake it.
  auto& completed = m_completed[client];
  // Finished URBs come first even after a disconnect; ENODEV is given only once the queue is
  // empty, so the host can collect every outcome before it learns that the device is gone.
  if (completed.empty()) return {-1, m_connected ? EAGAIN : ENODEV};
  // Resolved before the URB leaves the queue, so that a bad pointer costs the client nothing: the
  // URB can still be reaped.
  UMockdevIoctlData* slot = Resolve(arg, 0, sizeof(void*));
  if (!slot) return {-1, EFAULT};
  Urb urb = completed.front();
  completed.pop_front();
  umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
  // The URB's memory is written back to the client when the ioctl completes, so these references
  // go to OnIoctl instead of being dropped here.
  m_releaseAfterComplete.push_back(slot);
  m_releaseAfterComplete.push_back(urb.urb);
  if (urb.buffer) m_releaseAfterComplete.push_back(urb.buffer);
  return {0, 0};
}

// Cancels a read that is still waiting. Any other kind of URB has finished by the time its submit
// returns, so it is not found here and gives EINVAL, as does a read already answered.
UsbfsEmulation::Result UsbfsEmulation::Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // The argument is itself the URB's address in the client, not a pointer to follow, so it is
  // compared with the address each waiting URB was resolved from.
  unsigned long address = 0;
  std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, arg->data_len));
  auto it = std::find_if(m_pendingIn.begin(), m_pendingIn.end(),
                         [&](const Urb& urb) { return urb.client == client && urb.urb->client_addr == address; });
  if (it == m_pendingIn.end()) return {-1, EINVAL};
  Urb urb = *it;
  m_pendingIn.erase(it);
  // A cancelled URB is not dropped: it is queued with -ENOENT, and the client still has to reap
  // it.
  Complete(urb, -ENOENT, 0);
  return {0, 0};
}

// Fails the waiting reads with -ENODEV but leaves the finished URBs and the client entries alone:
// clients still have the node open and may reap what is queued.
void UsbfsEmulation::Disconnect() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connected = false;
  m_claims.clear();  // a gone device holds no claims
  while (!m_pendingIn.empty()) {
    Complete(m_pendingIn.front(), -ENODEV, 0);
    m_pendingIn.pop_front();
  }
}

// Once this returns, no callback is running and none will start, so the owner may go while clients
// still hold the node open.
void UsbfsEmulation::DetachOwner() {
  std::lock_guard<std::mutex> lock(m_ownerMutex);
  m_onUnplugDue = nullptr;
}

bool UsbfsEmulation::Connected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connected;
}

size_t UsbfsEmulation::Clients() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_completed.size();
}

// True at once when no client has the node open, false when `limit` passes first. The wait gives
// up m_mutex, which OnClientVanished needs to remove a client.
bool UsbfsEmulation::WaitUntilClosed(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_clientGone.wait_for(lock, limit, [this] { return m_completed.empty(); });
}

size_t UsbfsEmulation::Claims() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t claims = 0;
  for (const auto& [client, interfaces] : m_claims) claims += interfaces.size();
  return claims;
}

// Clears the pointers, so a second call on the same Urb does nothing. A copy made earlier keeps
// its pointers, so only one copy of an Urb may be released.
void UsbfsEmulation::Release(Urb& urb) {
  if (urb.buffer) g_object_unref(urb.buffer);
  if (urb.urb) g_object_unref(urb.urb);
  urb.buffer = urb.urb = nullptr;
}

}  // namespace mirel
