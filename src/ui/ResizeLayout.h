#pragma once

namespace pelvanto::ui {

// Window geometry shared by the shell and its tabs. Sizes are outer (frame) sizes in pixels.
inline constexpr int DesignWindowWidth = 1058;
inline constexpr int DesignWindowHeight = 691;
inline constexpr int MinimumWindowHeight = 500;
// Positions inside a tab are designed in the tab control's coordinates; a tab page starts at
// the tab control's point (0, TabPageTop), right under the tab bar.
inline constexpr int TabPageTop = 23;

// What the resize rule makes of a window whose outer size is w x h.
struct ResizeLayout
{
    bool raiseWindow = false; // the window was 500 pixels high or lower and becomes windowHeight
    int windowHeight = 0;     // outer height the later steps use
    int sideBrowserWidth = 0; // may be negative for windows narrower than 910; callers clamp to 0
    int sideBrowserHeight = 0;
    int mainPanelTop = 0; // in the tab control's coordinates
    int shopListHeight = 0;
    int tabControlHeight = 0;

    bool operator==(const ResizeLayout&) const = default;
};

ResizeLayout ComputeResizeLayout(int w, int h);

} // namespace pelvanto::ui
