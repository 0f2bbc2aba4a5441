/*
 * Lists the monitors and client windows of an X display by asking RandR and reading window manager
 * properties. queryShareableContent starts with queryDisplays, interns the names it needs through
 * Atoms, reads the client list from the root window, and sends a batch of requests for its windows
 * before collecting the answers. The property helpers turn raw replies into bytes or typed values,
 * and the two text converters make UTF-8 of them. A failed request for one window costs only that
 * window or some of its details, while a broken connection fails the whole query.
 */
#include "platform/x11/x11_content.h"

#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

namespace norvane::x11 {
namespace {

// GetProperty counts its length limit in 32-bit units, so 65536 units make 262144 bytes.
constexpr uint32_t kMaxPropertyWords = 1 << 16;  // 256 KiB: far more than any name or list

// Interns many atoms with one round trip.
class Atoms {
 public:
  // All requests are sent before the first reply is awaited; waiting inside the first loop would
  // cost a round trip per name. A failed reply still pushes XCB_ATOM_NONE, which keeps atoms_[i]
  // paired with names_[i].
  Atoms(const Connection& c, std::vector<std::string> names) : names_(std::move(names)) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    // Loops over the member, because the parameter has already been moved from.
    for (const auto& n : names_) {
      cookies.push_back(xcb_intern_atom(c.get(), 0, static_cast<uint16_t>(n.size()), n.c_str()));
    }
    for (auto cookie : cookies) {
      XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c.get(), cookie, nullptr));
      atoms_.push_back(r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
    }
  }
  // A linear search over the interned names. A name that was not passed to the constructor gives
  // XCB_ATOM_NONE, just like one whose request failed.
  xcb_atom_t operator[](std::string_view name) const {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return atoms_[i];
    }
    return XCB_ATOM_NONE;
  }
  // The name of `atom` among the interned ones, or empty.
  std::string_view nameOf(xcb_atom_t atom) const {
    // Failed entries hold XCB_ATOM_NONE, so without the first test a null atom would take the name
    // of such an entry. The returned view points into names_ and must not outlive this object.
    for (size_t i = 0; i < atoms_.size(); ++i) {
      if (atom != XCB_ATOM_NONE && atoms_[i] == atom) return names_[i];
    }
    return {};
  }

 private:
  std::vector<std::string> names_;
  std::vector<xcb_atom_t> atoms_;
};

// This one table feeds both windowLayerForType and the list of atoms that queryShareableContent
// interns, so a type added here is recognised in both places. The desktop value is widened to 64
// bits before the addition and comes to -2147483628.
const std::vector<std::pair<const char*, int64_t>>& typeLayers() {
  static const std::vector<std::pair<const char*, int64_t>> kLayers = {
      {"_NET_WM_WINDOW_TYPE_NORMAL", 0},
      {"_NET_WM_WINDOW_TYPE_DIALOG", 0},
      {"_NET_WM_WINDOW_TYPE_UTILITY", 0},
      {"_NET_WM_WINDOW_TYPE_TOOLBAR", 3},
      {"_NET_WM_WINDOW_TYPE_MENU", 3},
      {"_NET_WM_WINDOW_TYPE_SPLASH", 8},
      {"_NET_WM_WINDOW_TYPE_DOCK", 20},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", 25},
      {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", 101},
      {"_NET_WM_WINDOW_TYPE_POPUP_MENU", 101},
      {"_NET_WM_WINDOW_TYPE_COMBO", 101},
      {"_NET_WM_WINDOW_TYPE_TOOLTIP", 200},
      {"_NET_WM_WINDOW_TYPE_DND", 500},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", static_cast<int64_t>(INT32_MIN) + 20},
  };
  return kLayers;
}

// Copies by length, since property data need not end in a NUL. Embedded NULs survive, which the
// splitting of WM_CLASS relies on.
std::string propertyBytes(const xcb_get_property_reply_t& r) {
  const char* data = static_cast<const char*>(xcb_get_property_value(&r));
  return std::string(data, static_cast<size_t>(xcb_get_property_value_length(&r)));
}

// Gives an empty vector unless the items have exactly the width of T. A property that does not
// exist has format 0 and so ends up empty too.
template <class T>
std::vector<T> propertyValues(const xcb_get_property_reply_t& r) {
  std::vector<T> out;
  if (r.format != sizeof(T) * 8) return out;
  const T* data = static_cast<const T*>(xcb_get_property_value(&r));
  out.assign(data, data + r.value_len);
  return out;
}

// The name of the local machine, to tell whether _NET_WM_PID names a local process.
std::string hostName() {
  // The zeroed buffer and the size of 255 keep the last byte NUL even if the name is cut to fit.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// Linux keeps at most 15 characters in comm, so longer process names come back shortened. A
// process that has already ended has no such file and yields nullopt.
std::optional<std::string> processName(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return sanitizeUtf8(name);
}

}  // namespace

// Needs an exact match. The empty view that Atoms::nameOf returns for an unknown atom matches no
// entry and gives nullopt.
std::optional<int64_t> windowLayerForType(std::string_view typeName) {
  for (const auto& [name, layer] : typeLayers()) {
    if (typeName == name) return layer;
  }
  return std::nullopt;
}

// Decodes one sequence at a time: the lead byte sets the length and the smallest code point that
// may use it, and the continuation bytes supply six bits each. Valid sequences are copied
// unchanged.
std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (b0 < 0x80) {
      len = 1;
    } else if ((b0 & 0xe0) == 0xc0) {
      len = 2;
      min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3;
      min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4;
      min = 0x10000;
    }
    // The length is checked before any continuation byte is read, so a sequence cut off by the end
    // of the text is invalid, not an overrun. A stray continuation byte leaves len at 0 and fails
    // here as well.
    bool valid = len > 0 && i + len <= text.size();
    // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. For C3 A9 this gives 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? b0 : (b0 & (0x7f >> len));
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      valid = (b & 0xc0) == 0x80;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Rejects overlong forms, values beyond Unicode's range and UTF-16 surrogates. C0 AF decodes
    // to 0x2F, which is below the two-byte minimum of 0x80.
    valid = valid && cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Steps over a single byte, not the whole claimed length, so a good character right after a
      // broken lead byte is kept: C3 followed by "b" becomes U+FFFD and "b".
      ++i;
    }
  }
  return out;
}

// Latin-1 bytes equal their code points, so each byte from 0x80 up becomes two: 0xE9 turns into
// 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

Result<std::vector<Display>> queryDisplays(const Connection& c) {
  std::vector<Display> displays;
  // XCB caches this answer and owns it, so it must not be freed or put in an XcbPtr.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
  if (randr && randr->present) {
    auto version = reply(c, xcb_randr_query_version(c.get(), 1, 5), xcb_randr_query_version_reply,
                         "RandrQueryVersion");
    if (!version.ok()) return version.error();
    // Monitor requests exist from RandR 1.5 on. With an older version the list stays empty and the
    // root window fallback below applies.
    if ((*version)->major_version > 1 ||
        ((*version)->major_version == 1 && (*version)->minor_version >= 5)) {
      // The last argument asks for active monitors only.
      auto monitors = reply(c, xcb_randr_get_monitors(c.get(), c.root(), 1),
                            xcb_randr_get_monitors_reply, "RandrGetMonitors");
      if (!monitors.ok()) return monitors.error();
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors->get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        if (m.width == 0 || m.height == 0) continue;
        Display d;
        d.displayID = m.name;
        d.frame = Rect{static_cast<double>(m.x), static_cast<double>(m.y),
                       static_cast<double>(m.width), static_cast<double>(m.height)};
        d.width = m.width;
        d.height = m.height;
        displays.push_back(d);
      }
    }
  }
  if (displays.empty()) {
    // No monitors known: the whole root window is the one display, named by the root's id.
    Display d;
    d.displayID = c.root();
    d.width = c.screen().width_in_pixels;
    d.height = c.screen().height_in_pixels;
    d.frame = Rect{0, 0, static_cast<double>(d.width), static_cast<double>(d.height)};
    displays.push_back(d);
  }
  return displays;
}

Result<ShareableContent> queryShareableContent(const Connection& c, bool excludeDesktopWindows,
                                               bool onScreenWindowsOnly) {
  ShareableContent content;
  auto displays = queryDisplays(c);
  if (!displays.ok()) return displays.error();
  content.displays = std::move(displays.value());

  // Every name looked up through atoms below must be in this list, or the lookup yields
  // XCB_ATOM_NONE. The type names are added so that nameOf can translate the atoms found on
  // windows.
  std::vector<std::string> names = {
      "_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
      "_NET_WM_WINDOW_TYPE",       "_NET_WM_NAME",     "_NET_WM_PID"};
  for (const auto& [type, layer] : typeLayers()) names.emplace_back(type);
  const Atoms atoms(c, names);
  xcb_connection_t* x = c.get();

  // A failed request, a missing property and one of another type all give an empty list, which is
  // what triggers the fallback to the second property.
  auto listProperty = [&](const char* name) -> std::vector<xcb_window_t> {
    auto r = reply(
        c, xcb_get_property(x, 0, c.root(), atoms[name], XCB_ATOM_WINDOW, 0, kMaxPropertyWords),
        xcb_get_property_reply, "GetProperty");
    if (!r.ok()) return {};
    return propertyValues<uint32_t>(**r);
  };
  std::vector<xcb_window_t> clients = listProperty("_NET_CLIENT_LIST_STACKING");
  if (clients.empty()) {
    clients = listProperty("_NET_CLIENT_LIST");
  } else {
    // The stacking list runs bottom to top; report front to back.
    std::reverse(clients.begin(), clients.end());
  }
  // listProperty swallows errors, so without this check a lost connection would pass for a desktop
  // with no windows.
  if (auto broken = c.broken()) return *broken;

  // All requests for all windows go out first, then the answers are collected: one round trip.
  struct Pending {
    // The property cookies share one type, so the compiler would not notice a swap: their order
    // must match the initialiser in the loop below.
    xcb_window_t id;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t state, type, netName, name, wmClass, pid, machine;
  };
  auto property = [&](xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    return xcb_get_property(x, 0, w, prop, type, 0, kMaxPropertyWords);
  };
  std::vector<Pending> pending;
  for (xcb_window_t w : clients) {
    pending.push_back(Pending{w, xcb_get_window_attributes(x, w), xcb_get_geometry(x, w),
                              xcb_translate_coordinates(x, w, c.root(), 0, 0),
                              property(w, atoms["_NET_WM_STATE"], XCB_ATOM_ATOM),
                              property(w, atoms["_NET_WM_WINDOW_TYPE"], XCB_ATOM_ATOM),
                              property(w, atoms["_NET_WM_NAME"], XCB_GET_PROPERTY_TYPE_ANY),
                              property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY),
                              property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                              property(w, atoms["_NET_WM_PID"], XCB_ATOM_CARDINAL),
                              property(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY)});
  }

  const std::string localHost = hostName();
  // Keyed by bundle identifier and name, so an application with several windows is reported once,
  // at the position of its frontmost listed window.
  std::set<std::pair<std::string, std::string>> seenApplications;
  for (const Pending& p : pending) {
    // Every reply is taken (and freed) even when the window is skipped early.
    auto attributes =
        reply(c, p.attributes, xcb_get_window_attributes_reply, "GetWindowAttributes");
    auto geometry = reply(c, p.geometry, xcb_get_geometry_reply, "GetGeometry");
    auto origin = reply(c, p.origin, xcb_translate_coordinates_reply, "TranslateCoordinates");
    auto state = reply(c, p.state, xcb_get_property_reply, "GetProperty");
    auto type = reply(c, p.type, xcb_get_property_reply, "GetProperty");
    auto netName = reply(c, p.netName, xcb_get_property_reply, "GetProperty");
    auto name = reply(c, p.name, xcb_get_property_reply, "GetProperty");
    auto wmClass = reply(c, p.wmClass, xcb_get_property_reply, "GetProperty");
    auto pid = reply(c, p.pid, xcb_get_property_reply, "GetProperty");
    auto machine = reply(c, p.machine, xcb_get_property_reply, "GetProperty");
    // A window that went away while we asked is simply not listed.
    if (!attributes.ok() || !geometry.ok() || !origin.ok()) continue;

    bool hidden = false;
    if (state.ok()) {
      for (uint32_t a : propertyValues<uint32_t>(**state)) {
        hidden = hidden || a == atoms["_NET_WM_STATE_HIDDEN"];
      }
    }
    // Viewable means the window and all its ancestors are mapped. The hidden state is tested as
    // well because a window manager may keep a minimised window mapped.
    if (onScreenWindowsOnly && ((*attributes)->map_state != XCB_MAP_STATE_VIEWABLE || hidden)) {
      continue;
    }

    int64_t layer = 0;
    bool isDesktop = false;
    if (type.ok()) {
      for (uint32_t a : propertyValues<uint32_t>(**type)) {
        // Types missing from the table are skipped, so a window listing a vendor type first and
        // NORMAL second gets the layer of NORMAL. If none is known, the layer stays 0.
        if (auto known = windowLayerForType(atoms.nameOf(a))) {
          layer = *known;
          isDesktop = atoms.nameOf(a) == "_NET_WM_WINDOW_TYPE_DESKTOP";
          break;  // the list is in order of preference
        }
      }
    }
    if (excludeDesktopWindows && isDesktop) continue;

    Window window;
    window.windowID = p.id;
    window.windowLayer = layer;
    // The position comes from translating the window's (0, 0) to the root. GetGeometry's own x and
    // y are relative to the parent, which may be a decoration frame.
    window.frame =
        Rect{static_cast<double>((*origin)->dst_x), static_cast<double>((*origin)->dst_y),
             static_cast<double>((*geometry)->width), static_cast<double>((*geometry)->height)};
    // A missing property is reported with type None. An existing but empty one passes this test,
    // so it gives an empty title and WM_NAME is not consulted.
    if (netName.ok() && (*netName)->type != XCB_ATOM_NONE) {
      window.title = sanitizeUtf8(propertyBytes(**netName));
    } else if (name.ok() && (*name)->type != XCB_ATOM_NONE) {
      std::string raw = propertyBytes(**name);
      // STRING properties are Latin-1 by convention; other types are treated as UTF-8.
      window.title = (*name)->type == XCB_ATOM_STRING ? latin1ToUtf8(raw) : sanitizeUtf8(raw);
    }

    // WM_CLASS holds "instance\0class\0".
    std::string appClass;
    if (wmClass.ok()) {
      std::string both = propertyBytes(**wmClass);
      size_t nul = both.find('\0');
      // For "editor\0Editor\0" the first NUL is at 6, the rest from 7 is "Editor\0", and the cut
      // at the next NUL leaves "Editor". Without any NUL the class stays empty and the process ID
      // is tried.
      if (nul != std::string::npos) {
        appClass = both.substr(nul + 1);
        appClass = appClass.substr(0, appClass.find('\0'));
      }
    }
    if (!appClass.empty()) {
      std::string id = latin1ToUtf8(appClass);
      window.owningApplication = RunningApplication{id, id};
    } else if (pid.ok() && (*pid)->value_len == 1 && (*pid)->format == 32) {
      // A process ID means something only on the client's own machine. A client that names no
      // machine is taken as local.
      const bool local = !machine.ok() || (*machine)->type == XCB_ATOM_NONE ||
                         propertyBytes(**machine) == localHost;
      // The length and format tests above guarantee that element 0 exists.
      const uint32_t processID = propertyValues<uint32_t>(**pid)[0];
      if (local) {
        if (auto process = processName(processID)) {
          window.owningApplication = RunningApplication{"", *process};
        }
      }
    }
    if (window.owningApplication) {
      const RunningApplication& app = *window.owningApplication;
      // emplace reports true only for the first insertion of a pair. The application is copied
      // here, before the window holding it is moved away.
      if (seenApplications.emplace(app.bundleIdentifier, app.applicationName).second) {
        content.applications.push_back(app);
      }
    }
    content.windows.push_back(std::move(window));
  }
  // Replies lost with the connection look like windows that have closed, so without this check a
  // shortened list would be returned as a success.
  if (auto broken = c.broken()) return *broken;
  return content;
}

}  // namespace norvane::x11
