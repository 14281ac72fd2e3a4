/*
 * Derives panel sizes and positions from the outer window size by subtracting fixed margins, after
 * raising low heights to the minimum.
 */
#include "ui/ResizeLayout.h"

namespace pelvanto::ui {

ResizeLayout ComputeResizeLayout(int w, int h)
{
    ResizeLayout layout;
    layout.sideBrowserWidth = w - 910;
    // A height of 480 becomes 500, giving shopListHeight 356 and mainPanelTop 382.
    layout.raiseWindow = h <= MinimumWindowHeight;
    layout.windowHeight = layout.raiseWindow ? MinimumWindowHeight : h;
    const int height = layout.windowHeight;
    layout.sideBrowserHeight = height - 144;
    layout.mainPanelTop = height - 118;
    layout.shopListHeight = height - 144;
    layout.tabControlHeight = height;
    return layout;
}

} // namespace pelvanto::ui
