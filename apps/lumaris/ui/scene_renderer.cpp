/*
 * Decides once per process whether Qt Quick draws with the GPU or in software. applySceneRenderer
 * leaves the choice to Qt's own environment variables if they are set; otherwise
 * chooseSceneRenderer weighs the setting, then the device nodes, then the OpenGL renderer's name.
 * The facts are passed as functions, so a costly probe runs only when the earlier answers leave
 * the matter open.
 */
#include "scene_renderer.h"

#include <lumaris_base/log.h>

#include <QDir>
#include <QFile>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>

#include <optional>
#include <unistd.h>

namespace lumaris::app {
namespace {

const Logger kSceneRendererLog(QStringLiteral("app.ui"));

// Parts of the renderer strings of rasterizers that draw on the CPU: Mesa's
// (llvmpipe, softpipe, the old swrast and SWR), Windows' own OpenGL 1.1 and
// its WARP device behind a translation layer.
constexpr const char *kSoftwareRasterizers[] = {
    "llvmpipe", "softpipe", "software rasterizer", "swr", "gdi generic", "microsoft basic render driver",
};

} // namespace

// In "Mesa llvmpipe (x)" the part spans 5 to 13 with a space on either side, so it matches. In
// "swrx" the x follows directly, so "swr" does not.
bool isSoftwareRasterizer(const QString &glRenderer)
{
    const QString name = glRenderer.toLower();
    for (const char *rasterizer : kSoftwareRasterizers) {
        const QString part = QString::fromLatin1(rasterizer);
        // Whole words only: "swr" is no part of a real GPU's name.
        const qsizetype at = name.indexOf(part);
        if (at < 0)
            continue;
        const qsizetype end = at + part.size();
        const bool startsWord = at == 0 || !name.at(at - 1).isLetterOrNumber();
        const bool endsWord = end == name.size() || !name.at(end).isLetterOrNumber();
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

// The setting wins over the facts, with case and outer spaces ignored. Any other word, or none,
// leads to detection.
SceneRenderer chooseSceneRenderer(const QString &setting, const GraphicsFacts &facts)
{
    const QString chosen = setting.trimmed().toLower();
    if (chosen == QStringLiteral("software"))
        return SceneRenderer::software;
    if (chosen == QStringLiteral("gpu"))
        return SceneRenderer::gpu;
    // Asked first: without a usable device no OpenGL context is created.
    if (!facts.gpuDevice())
        return SceneRenderer::software;
    return isSoftwareRasterizer(facts.glRenderer()) ? SceneRenderer::software : SceneRenderer::gpu;
}

bool hasGpuDevice()
{
    QStringList nodes{QStringLiteral("/dev/nvidiactl")};
    const QDir dri(QStringLiteral("/dev/dri"));
    // QDir::System is needed because device nodes are not listed as ordinary files.
    for (const QString &name : dri.entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System))
        nodes << dri.filePath(name);
    // A node counts only if this process may read and write it; one that merely exists is of no
    // use for drawing.
    for (const QString &node : std::as_const(nodes))
        if (access(QFile::encodeName(node).constData(), R_OK | W_OK) == 0)
            return true;
    return false;
}

// Returns an empty string when no context, surface or name can be had.
QString probeGlRenderer()
{
    QOpenGLContext context;
    if (!context.create())
        return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    // glGetString needs a current context, hence the surface that is never shown.
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return {};
    const auto *text = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    // Copied into a QString while the context is still current, as the text belongs to OpenGL.
    const QString renderer = text ? QString::fromLatin1(text) : QString();
    context.doneCurrent();
    return renderer;
}

bool isSoftwareScene()
{
    // Qt Quick knows the software renderer as "software" and "softwarecontext".
    return QQuickWindow::sceneGraphBackend().startsWith(QStringLiteral("software"));
}

SceneRenderer applySceneRenderer()
{
    // The first call decides, and later ones return the same answer without probing again.
    static std::optional<SceneRenderer> applied;
    if (applied)
        return *applied;
    // Here Qt has been told its backend from outside; the result only reports that and sets
    // nothing.
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) {
        applied = isSoftwareScene() ? SceneRenderer::software : SceneRenderer::gpu;
        return *applied;
    }
    // Why, for the log: the setting, the missing device or the renderer's name.
    QString reason = QStringLiteral("set by ") + QString::fromLatin1(kSceneRendererVariable);
    // `reason` starts out naming the setting, and each probe that runs overwrites it. What remains
    // names the last thing asked, which is the one that decided.
    applied = chooseSceneRenderer(qEnvironmentVariable(kSceneRendererVariable),
                                  {.gpuDevice =
                                       [&reason] {
                                           reason = QStringLiteral("no GPU device");
                                           return hasGpuDevice();
                                       },
                                   .glRenderer =
                                       [&reason] {
                                           const QString renderer = probeGlRenderer();
                                           reason = QStringLiteral("OpenGL renderer: ") +
                                                    (renderer.isEmpty() ? QStringLiteral("none") : renderer);
                                           return renderer;
                                       }});
    // Qt takes this only before the first QQuickWindow is made, so this function has to run
    // earlier. The GPU case needs no call, as it is Qt's default.
    if (*applied == SceneRenderer::software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    kSceneRendererLog.info(QStringLiteral("the windows are drawn by the ") +
              (*applied == SceneRenderer::software ? QStringLiteral("software renderer")
                                                   : QStringLiteral("GPU renderer")) +
              QStringLiteral(" (") + reason + QLatin1Char(')'));
    return *applied;
}

} // namespace lumaris::app
