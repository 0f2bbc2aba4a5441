/*
 * Works out what a click on a top-level X window picks. Pure functions turn a set of facts into a
 * kind, and the class gathers those facts over the connection: classify() reads geometry and
 * attributes, searches for a client window, looks it up in the cached listing and hands the result
 * to classifyTopLevel(). setUp() has to succeed first, because the atoms and the first listing
 * come from it. refresh() replaces that listing, so pointers from listedWindow() and displayAt()
 * must not be kept across a refresh() or classify().
 */
#include "platform/x11/x11_window_classifier.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

#include "platform/x11/x11_content.h"

namespace norvane::x11 {
namespace {

// How deep below a frame the client window is looked for, and how many windows at most.
constexpr int kClientSearchDepth = 5;
// Tested between levels only, so a level is finished once begun: one frame with 300 children means
// 301 windows looked at.
constexpr size_t kClientSearchWindows = 256;
// The layer of desktop-type windows (windowLayerForType).
constexpr int64_t kDesktopLayer = static_cast<int64_t>(INT32_MIN) + 20;

// Right and bottom edges are exclusive, so of two adjoining monitors only one claims a pixel on
// the seam.
bool contains(const Rect& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

bool excluded(const Window& w, const PickerConfiguration& config) {
  // A window without a known application cannot be excluded, whatever the list holds.
  if (!w.owningApplication || w.owningApplication->bundleIdentifier.empty()) return false;
  const auto& ids = config.excludedBundleIDs;
  return std::find(ids.begin(), ids.end(), w.owningApplication->bundleIdentifier) != ids.end();
}

PickTarget::Kind kindOf(const TopLevelFacts& facts, const PickerConfiguration& config) {
  using Kind = PickTarget::Kind;
  if (facts.isRoot) return Kind::kDesktop;
  if (facts.gone) return Kind::kIgnored;
  if (!facts.hasClient) {
    // Comes before the pop-up test, so a desktop-type window stays the desktop even when it is
    // override-redirect.
    if (facts.typeLayer == kDesktopLayer) return Kind::kDesktop;
    if (facts.typeLayer.value_or(0) != 0 || facts.overrideRedirect) return Kind::kIgnored;
    return Kind::kDesktop;
  }
  const Window* window = facts.listedClient;
  // Exclusion is decided before the layer, so an excluded application's desktop window is ignored
  // instead of standing for the monitor.
  if (!window || excluded(*window, config)) return Kind::kIgnored;
  if (window->windowLayer == kDesktopLayer) return Kind::kDesktop;
  if (window->windowLayer != 0) return Kind::kIgnored;
  return Kind::kWindow;
}

}  // namespace

PickTarget::Kind classifyTopLevel(const TopLevelFacts& facts, const PickerConfiguration& config) {
  PickTarget::Kind kind = kindOf(facts, config);
  // The order of these two steps matters: with neither windows nor displays allowed, a window
  // first becomes the desktop and then ignored.
  if (kind == PickTarget::Kind::kWindow && !config.allowsWindow) kind = PickTarget::Kind::kDesktop;
  if (kind == PickTarget::Kind::kDesktop && !config.allowsDisplay) {
    kind = PickTarget::Kind::kIgnored;
  }
  return kind;
}

const Display* displayAt(const std::vector<Display>& displays, int x, int y) {
  const Display* nearest = nullptr;
  double best = 0;
  for (const Display& d : displays) {
    if (contains(d.frame, x, y)) return &d;
    // The last pixel inside is x + width - 1, hence the 1: for a frame from 0, 1920 wide, x = 1925
    // is 6 away. Within the frame's span the distance is 0.
    const double dx = std::max({d.frame.x - x, 0.0, x - (d.frame.x + d.frame.width - 1)});
    const double dy = std::max({d.frame.y - y, 0.0, y - (d.frame.y + d.frame.height - 1)});
    const double distance = dx * dx + dy * dy;
    // Strictly less, so on a tie the display listed first wins. Squared distances order the same
    // way as real ones, so no root is taken.
    if (!nearest || distance < best) {
      nearest = &d;
      best = distance;
    }
  }
  return nearest;
}

WindowClassifier::WindowClassifier(const Connection& connection, const PickerConfiguration& config)
    : conn_(connection), config_(config) {}

Status WindowClassifier::setUp() {
  xcb_connection_t* x = conn_.get();
  // WM_STATE marks client windows; window types tell desktops and pop-ups apart.
  const std::array<const char*, 2> names = {"WM_STATE", "_NET_WM_WINDOW_TYPE"};
  std::array<xcb_intern_atom_cookie_t, 2> cookies{};
  for (size_t i = 0; i < names.size(); ++i) {
    // Both requests are sent before a reply is awaited, which costs one round trip instead of two.
    // The 0 has the server create an atom that does not exist yet.
    cookies[i] = xcb_intern_atom(
        x, 0, static_cast<uint16_t>(std::char_traits<char>::length(names[i])), names[i]);
  }
  std::array<xcb_atom_t, 2> atoms{};
  for (size_t i = 0; i < names.size(); ++i) {
    auto r = reply(conn_, cookies[i], xcb_intern_atom_reply, "InternAtom");
    if (!r.ok()) return r.error();
    atoms[i] = (*r)->atom;
  }
  wmState_ = atoms[0];
  windowType_ = atoms[1];

  auto content = queryShareableContent(conn_, false, false);
  if (!content.ok()) return content.error();
  content_ = std::move(content.value());
  return Status::success();
}

void WindowClassifier::refresh() {
  auto content = queryShareableContent(conn_, false, false);
  if (content.ok()) content_ = std::move(content.value());
}

const Window* WindowClassifier::listedWindow(xcb_window_t client) const {
  for (const Window& w : content_.windows) {
    if (w.windowID == client) return &w;
  }
  return nullptr;
}

PickTarget WindowClassifier::classify(xcb_window_t child) {
  PickTarget target;
  target.frame = child;
  TopLevelFacts facts;
  facts.isRoot = child == XCB_NONE || child == conn_.root();
  if (!facts.isRoot) {
    xcb_connection_t* x = conn_.get();
    const auto geometryCookie = xcb_get_geometry(x, child);
    const auto attributesCookie = xcb_get_window_attributes(x, child);
    auto geometry = reply(conn_, geometryCookie, xcb_get_geometry_reply, "GetGeometry");
    auto attributes =
        reply(conn_, attributesCookie, xcb_get_window_attributes_reply, "GetWindowAttributes");
    // The window can vanish between the two requests, so one failure is enough; frameRect and
    // client then keep their defaults.
    facts.gone = !geometry.ok() || !attributes.ok();
    if (!facts.gone) {
      // X reports the size without the border but the position of the border's outer corner: 800
      // wide with a border of 2 covers 804.
      const int border = (*geometry)->border_width;
      target.frameRect =
          Rect{static_cast<double>((*geometry)->x), static_cast<double>((*geometry)->y),
               static_cast<double>((*geometry)->width + 2 * border),
               static_cast<double>((*geometry)->height + 2 * border)};
      target.client = findClient(child);
      facts.hasClient = target.client != XCB_NONE;
      if (!facts.hasClient) {
        // The window manager's own furniture, a desktop drawn without a client, or a pop-up.
        facts.typeLayer = typeLayer(child);
        facts.overrideRedirect = (*attributes)->override_redirect;
      } else {
        facts.listedClient = listedWindow(target.client);
        // At most one new listing per call. The lookup is repeated afterwards because the pointer
        // must point into the new listing; a client still not found is ignored.
        if (!facts.listedClient) {
          refresh();  // new since the listing was read
          facts.listedClient = listedWindow(target.client);
        }
      }
    }
  }
  target.kind = classifyTopLevel(facts, config_);
  return target;
}

std::optional<int64_t> WindowClassifier::typeLayer(xcb_window_t w) {
  xcb_connection_t* x = conn_.get();
  // The length counts 4-byte units, so up to 32 types are read.
  auto type = reply(conn_, xcb_get_property(x, 0, w, windowType_, XCB_ATOM_ATOM, 0, 32),
                    xcb_get_property_reply, "GetProperty");
  // A missing property is a successful reply with format 0, so the format has to be checked as
  // well.
  if (!type.ok() || (*type)->format != 32) return std::nullopt;
  const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(type->get()));
  const int count = xcb_get_property_value_length(type->get()) / 4;
  for (int i = 0; i < count; ++i) {
    auto name =
        reply(conn_, xcb_get_atom_name(x, values[i]), xcb_get_atom_name_reply, "GetAtomName");
    if (!name.ok()) continue;
    const std::string text(xcb_get_atom_name_name(name->get()),
                           static_cast<size_t>(xcb_get_atom_name_name_length(name->get())));
    // The first type with a known layer decides; unknown ones before it are skipped, so a window
    // may list a private type ahead of a standard one.
    if (auto layer = windowLayerForType(text)) return layer;
  }
  return std::nullopt;
}

xcb_window_t WindowClassifier::findClient(xcb_window_t frame) {
  xcb_connection_t* x = conn_.get();
  std::vector<xcb_window_t> level = {frame};
  size_t looked = 0;
  // Depth 0 is the frame itself, so the search reaches four levels below it.
  for (int depth = 0; depth < kClientSearchDepth && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> states;
    for (xcb_window_t w : level) {
      // Asks for zero bytes of data: the reply's type alone tells whether the property exists.
      states.push_back(xcb_get_property(x, 0, w, wmState_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
    }
    xcb_window_t found = XCB_NONE;
    for (size_t i = 0; i < level.size(); ++i) {
      // Goes on after a hit so that the reply to each request sent is collected and none stays
      // queued on the connection. The first hit in stacking order is kept.
      auto state = reply(conn_, states[i], xcb_get_property_reply, "GetProperty");
      if (found == XCB_NONE && state.ok() && (*state)->type != XCB_ATOM_NONE) found = level[i];
    }
    if (found != XCB_NONE) return found;
    looked += level.size();
    if (looked >= kClientSearchWindows) break;
    std::vector<xcb_query_tree_cookie_t> trees;
    for (xcb_window_t w : level) trees.push_back(xcb_query_tree(x, w));
    std::vector<xcb_window_t> next;
    for (auto cookie : trees) {
      auto tree = reply(conn_, cookie, xcb_query_tree_reply, "QueryTree");
      // A window destroyed during the search only loses its own branch.
      if (!tree.ok()) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree->get());
      next.insert(next.end(), children, children + xcb_query_tree_children_length(tree->get()));
    }
    level = std::move(next);
  }
  return XCB_NONE;
}

}  // namespace norvane::x11
