// The kernel's USB gadget API behind one small interface: a gadget made in
// configfs (libcomposite) whose one function is FunctionFS, mounted in a
// directory of its own, bound to a device controller and taken apart again.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace mirel::gadget {

// Why the gadget could not be made; each has its own exit status.
class GadgetError : public std::runtime_error {
 public:
  enum class Kind {
    NoPermission,  // not root
    Unavailable,   // no configfs, no FunctionFS, no free controller
    Failed,        // anything else the kernel refused
  };
  GadgetError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
  Kind kind() const { return m_kind; }

 private:
  Kind m_kind;
};

// The device controllers of this machine (/sys/class/udc), in name order.
std::vector<std::string> Controllers();
// The first controller that no configfs gadget is bound to; empty if none.
std::string FirstFreeController();

class ConfigfsGadget {
 public:
  // Makes the gadget `name` (vendor, product and device release as the
  // device descriptor gives them) with one configuration holding one
  // FunctionFS function, and mounts that function. Throws GadgetError,
  // having removed whatever it had made.
  ConfigfsGadget(const std::string& name, unsigned vendor, unsigned product, unsigned release);
  // Unbinds, unmounts and removes the gadget.
  ~ConfigfsGadget();
  ConfigfsGadget(const ConfigfsGadget&) = delete;
  ConfigfsGadget& operator=(const ConfigfsGadget&) = delete;

  // Where the function's ep0 and endpoint files are.
  const std::string& FunctionDirectory() const { return m_mount; }
  // Binds to the controller: the host sees the device plugged in. The
  // function must have written its descriptors first. Throws GadgetError.
  void Bind(const std::string& controller);
  // The host sees the device unplugged. Does nothing when not bound.
  void Unbind();
  bool Bound() const { return !m_controller.empty(); }
  const std::string& Controller() const { return m_controller; }

  // Unbinds, unmounts and removes what was made (the function's files
  // closed first); returns what could not be undone. The destructor calls
  // it too.
  std::vector<std::string> Remove();

 private:
  void Make(const std::string& name, unsigned vendor, unsigned product, unsigned release);
  void MakeDirectory(const std::string& path);
  void Write(const std::string& path, const std::string& value);
  void Link(const std::string& target, const std::string& link);

  std::string m_root;   // the gadget's configfs directory
  std::string m_mount;  // where FunctionFS is mounted
  bool m_mounted = false;
  std::string m_controller;  // bound to; empty when not
  // What was made, to be undone in reverse: directories, links (true) and
  // the mount point (removed last).
  std::vector<std::pair<std::string, bool>> m_made;
};

}  // namespace mirel::gadget
