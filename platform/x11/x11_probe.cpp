/*
 * Fills a report over one short-lived connection: presence of each extension first, then a version
 * reply where presence alone does not settle the flag. After a successful open, a failed query
 * leaves its flag false and the probe goes on.
 */
#include "platform/x11/x11_probe.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdlib>

#include "platform/x11/x11_connection.h"

namespace norvane::x11 {

X11Probe probeX11Display() {
  X11Probe probe;
  const char* name = std::getenv("DISPLAY");
  // Stays in the report only when the open fails; a null name must not reach std::string.
  probe.display = name ? name : "";
  auto opened = Connection::open(std::nullopt);
  if (!opened.ok()) {
    probe.error = opened.error().localizedDescription();
    return probe;
  }
  const Connection& c = **opened;
  probe.opened = true;
  probe.display = c.name();
  xcb_connection_t* x = c.get();
  // All five queries go out before the first answer is awaited, saving a round trip per extension.
  for (xcb_extension_t* id :
       {&xcb_shm_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_composite_id, &xcb_input_id}) {
    xcb_prefetch_extension_data(x, id);
  }
  auto present = [x](xcb_extension_t* id) {
    // The connection's cache owns this data, so it must not be freed.
    const auto* data = xcb_get_extension_data(x, id);
    return data && data->present;
  };
  probe.sharedMemory = present(&xcb_shm_id);
  probe.damage = present(&xcb_damage_id);
  probe.fixes = present(&xcb_xfixes_id);
  if (probe.fixes) {
    auto version = reply(c, xcb_xfixes_query_version(x, 4, 0), xcb_xfixes_query_version_reply,
                         "XFixesQueryVersion");
    probe.cursorImages = version.ok() && (*version)->major_version >= 2;
  }
  if (present(&xcb_composite_id)) {
    auto version = reply(c, xcb_composite_query_version(x, 0, 2), xcb_composite_query_version_reply,
                         "CompositeQueryVersion");
    probe.composite =
        version.ok() && ((*version)->major_version > 0 || (*version)->minor_version >= 2);
  }
  if (present(&xcb_input_id)) {
    auto version = reply(c, xcb_input_xi_query_version(x, 2, 2), xcb_input_xi_query_version_reply,
                         "XIQueryVersion");
    // The minor number counts only under major 2: 2.0 fails, 2.1 and 3.0 pass.
    probe.rawInput =
        version.ok() && ((*version)->major_version > 2 ||
                         ((*version)->major_version == 2 && (*version)->minor_version >= 1));
  }
  return probe;
}

}  // namespace norvane::x11
