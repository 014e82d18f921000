/*
 * Builds a USB gadget from configfs directories, attribute files and one link, mounts its
 * FunctionFS function in a temporary directory, and later takes it all down. Make records each
 * directory and link in m_made once it exists, and Remove walks that record backwards, so a
 * half-built gadget comes apart by the same path as a complete one. Bind writes a controller name
 * to the gadget's UDC file and keeps it in m_controller, by which Unbind knows whether there is
 * anything to undo. The caller must write the function's descriptors between construction and
 * Bind.
 */
#include "gadget/GadgetConfigfs.h"

#include "device/DeviceDescription.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace mirel::gadget {
namespace {

constexpr char kGadgets[] = "/sys/kernel/config/usb_gadget";
constexpr char kControllers[] = "/sys/class/udc";
constexpr char kConfiguration[] = "configs/c.1";
constexpr char kFunctionType[] = "ffs.";  // FunctionFS functions
constexpr char kFunctionFs[] = "functionfs";
// mkdtemp replaces the six X characters with a unique suffix, so gadgets running side by side get
// different mount points.
constexpr char kMountTemplate[] = "/tmp/mirel-gadget.XXXXXX";

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// Names in sorted order, because readdir promises none; names with a leading dot are skipped,
// which drops "." and "..". A directory that cannot be opened counts as empty.
std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// getline drops the newline, so a UDC file's content compares equal to a directory name. An
// unreadable or empty file gives an empty string.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string Reason(int error) {
  return std::strerror(error);
}

GadgetError::Kind KindOf(int error) {
  return error == EACCES || error == EPERM ? GadgetError::Kind::NoPermission : GadgetError::Kind::Failed;
}

}  // namespace

std::vector<std::string> Controllers() {
  return Entries(kControllers);
}

std::string FirstFreeController() {
  // An unbound gadget adds an empty string here, which matches no controller because directory
  // entries have names.
  std::vector<std::string> used;
  for (const std::string& gadget : Entries(kGadgets))
    used.push_back(FirstLine(std::string(kGadgets) + "/" + gadget + "/UDC"));
  for (const std::string& controller : Controllers())
    if (std::find(used.begin(), used.end(), controller) == used.end()) return controller;
  return {};
}

ConfigfsGadget::ConfigfsGadget(const std::string& name, unsigned vendor, unsigned product, unsigned release) {
  try {
    Make(name, vendor, product, release);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so whatever Make got
    // done has to be undone here.
    Remove();
    throw;
  }
}

ConfigfsGadget::~ConfigfsGadget() {
  Remove();
}

void ConfigfsGadget::Make(const std::string& name, unsigned vendor, unsigned product, unsigned release) {
  if (!Exists(kGadgets))
    throw GadgetError(GadgetError::Kind::Unavailable,
                      std::string(kGadgets) +
                          " is missing: the gadget API needs configfs mounted at /sys/kernel/config and the "
                          "libcomposite module loaded");
  m_root = std::string(kGadgets) + "/" + name;
  // If the name is already taken, mkdir fails before anything is recorded in m_made, so Remove
  // leaves the existing gadget alone.
  MakeDirectory(m_root);
  Write(m_root + "/idVendor", Hex(vendor));
  Write(m_root + "/idProduct", Hex(product));
  Write(m_root + "/bcdDevice", Hex(release));
  Write(m_root + "/bcdUSB", Hex(usb::kUsbRelease));
  const std::string configuration = m_root + "/" + kConfiguration;
  // The configs and functions directories appear by themselves when the kernel makes the gadget;
  // only their children are made here and removed later.
  MakeDirectory(configuration);
  Write(configuration + "/MaxPower", std::to_string(usb::kMaxPowerMilliamps));
  Write(configuration + "/bmAttributes", Hex(usb::kAttributesBusPowered));

  const std::string function = m_root + "/functions/" + kFunctionType + name;
  // Not done through MakeDirectory, because at this point ENOENT or ENODEV means that the kernel
  // has no such function type, which is reported as Unavailable.
  if (mkdir(function.c_str(), 0755) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENODEV)
      throw GadgetError(GadgetError::Kind::Unavailable,
                        "FunctionFS is not available (the usb_f_fs module): " + Reason(error));
    throw GadgetError(KindOf(error), "cannot make " + function + ": " + Reason(error));
  }
  m_made.push_back({function, false});
  // The link puts the function into the configuration. It is recorded after both directories, so
  // the reverse walk in Remove unlinks it before either of them is removed.
  Link(function, configuration + "/" + kFunctionType + name);

  // mkdtemp rewrites its argument in place, so it gets a writable copy; sizeof includes the
  // terminating zero.
  char mount[sizeof kMountTemplate];
  std::memcpy(mount, kMountTemplate, sizeof kMountTemplate);
  if (!mkdtemp(mount))
    throw GadgetError(GadgetError::Kind::Failed, std::string("cannot make ") + kMountTemplate + ": " + Reason(errno));
  // Set before mounting, so that Remove deletes the temporary directory even when the mount fails.
  m_mount = mount;
  // FunctionFS finds its function instance by the mount source, so this name must equal the part
  // after "ffs." in the function's directory.
  if (::mount(name.c_str(), m_mount.c_str(), kFunctionFs, 0, nullptr) != 0) {
    const int error = errno;
    throw GadgetError(error == ENODEV ? GadgetError::Kind::Unavailable : KindOf(error),
                      "cannot mount FunctionFS at " + m_mount + ": " + Reason(error));
  }
  m_mounted = true;
}

void ConfigfsGadget::MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) {
    const int error = errno;
    throw GadgetError(KindOf(error), "cannot make " + path + ": " + Reason(error));
  }
  m_made.push_back({path, false});
}

void ConfigfsGadget::Write(const std::string& path, const std::string& value) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw GadgetError(KindOf(error), "cannot open " + path + ": " + Reason(error));
  }
  const std::string line = value + "\n";
  // The value goes out in a single write, since configfs hands each write to the attribute as a
  // complete value.
  const ssize_t written = write(fd, line.data(), line.size());
  // Taken before close can change errno; it has a meaning only when written is negative, which is
  // why the message tests that first.
  const int error = errno;
  close(fd);
  if (written != static_cast<ssize_t>(line.size()))
    throw GadgetError(written < 0 ? KindOf(error) : GadgetError::Kind::Failed,
                      "cannot write " + value + " to " + path + ": " + (written < 0 ? Reason(error) : "short write"));
}

void ConfigfsGadget::Link(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) {
    const int error = errno;
    throw GadgetError(KindOf(error), "cannot link " + link + ": " + Reason(error));
  }
  m_made.push_back({link, true});
}

void ConfigfsGadget::Bind(const std::string& controller) {
  try {
    Write(m_root + "/UDC", controller);
  } catch (const GadgetError& e) {
    // Looks for the controller only after the write has failed, to tell a wrong name from one the
    // kernel refused for another reason.
    if (!Exists(std::string(kControllers) + "/" + controller))
      throw GadgetError(GadgetError::Kind::Unavailable, "no device controller " + controller + " in " + kControllers);
    throw GadgetError(e.kind(), std::string(e.what()) + " (is " + controller + " in use?)");
  }
  // Reached only when the write succeeded, so Bound() stays false after a failed Bind.
  m_controller = controller;
}

void ConfigfsGadget::Unbind() {
  if (m_controller.empty()) return;
  // Cleared first, so a second call, such as the one from Remove after an explicit Unbind, does
  // nothing.
  m_controller.clear();
  const int fd = open((m_root + "/UDC").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // An empty line in UDC detaches the gadget from its controller.
  const ssize_t ignored = write(fd, "\n", 1);
  (void)ignored;
  close(fd);
}

std::vector<std::string> ConfigfsGadget::Remove() {
  std::vector<std::string> left;
  Unbind();
  // A plain unmount fails while files are still open in it; MNT_DETACH then takes the mount out of
  // the tree and lets the kernel finish once they close. Only a failure of both is reported.
  if (m_mounted && umount(m_mount.c_str()) != 0 && umount2(m_mount.c_str(), MNT_DETACH) != 0)
    left.push_back(m_mount + " (mounted): " + Reason(errno));
  m_mounted = false;
  // Newest first: the link, the function, the configuration, then the gadget's root, since a
  // directory cannot go while the kernel still uses it or what it holds. One failure does not stop
  // the rest.
  for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
    if ((it->second ? unlink(it->first.c_str()) : rmdir(it->first.c_str())) != 0)
      left.push_back(it->first + ": " + Reason(errno));
  // Emptying the record, like clearing m_mount below, makes a repeated Remove harmless: the
  // destructor's call finds nothing left to undo.
  m_made.clear();
  if (!m_mount.empty() && rmdir(m_mount.c_str()) != 0) left.push_back(m_mount + ": " + Reason(errno));
  m_mount.clear();
  return left;
}

}  // namespace mirel::gadget
