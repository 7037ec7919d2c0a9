#pragma once
// Which renderer draws the windows' scenes. Where the only OpenGL is a
// software rasterizer (Mesa's llvmpipe, Windows' GDI Generic, a virtual
// machine without 3D), Qt Quick's software renderer draws instead: it
// repaints only what changed, where the rasterizer repaints the whole
// window for every frame and compiles a shader program for each material.
// With a real GPU nothing changes.

#include <QString>

#include <functional>

namespace lumaris::app {

enum class SceneRenderer { gpu, software };

// The setting that overrides the choice: "software", "gpu" or "auto".
inline constexpr auto kSceneRendererVariable = "LUMARIS_SCENE_RENDERER";

// Whether an OpenGL renderer string names a rasterizer without a GPU.
bool isSoftwareRasterizer(const QString &glRenderer);

// What the machine offers, asked in this order and only as far as needed.
struct GraphicsFacts {
    // Whether this user can open a GPU's device; without one Mesa can only
    // rasterize in software, and nothing needs loading to know it.
    std::function<bool()> gpuDevice;
    // The OpenGL renderer string, empty when no context can be made.
    std::function<QString()> glRenderer;
};

// The renderer for a setting ("software", "gpu", "auto" or empty): software
// without a GPU device or when OpenGL names a software rasterizer. Without
// any OpenGL Qt Quick falls back on its own.
SceneRenderer chooseSceneRenderer(const QString &setting, const GraphicsFacts &facts);

// Whether a GPU device node (DRM, NVIDIA) is there and open to this user.
bool hasGpuDevice();

// The renderer string of an OpenGL context made and dropped for the
// question; empty when there is none. It loads the driver, which a GPU
// scene loads anyway; a software rasterizer's (llvmpipe with LLVM) stays
// resident, so it is asked only when a GPU device is there.
QString probeGlRenderer();

// Chooses once, before the first window is made, and tells Qt Quick. Qt's
// own settings (QT_QUICK_BACKEND, QSG_RHI_BACKEND), when set, are left to
// decide. Answers what was chosen.
SceneRenderer applySceneRenderer();

// Whether the scenes are drawn by the software renderer, whoever chose it
// (the app or Qt's own QT_QUICK_BACKEND).
bool isSoftwareScene();

} // namespace lumaris::app
