// Which renderer draws the windows: the choice by setting, GPU device and
// OpenGL renderer string, and that the first window really is drawn by it.

#include <fakes/screen_world.h>

#include "ui/scene_renderer.h"

#include <window_harness.h>

#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;
using namespace lumaris::app::testing;

// Two tables check pure decisions: whether an OpenGL renderer string names a software rasterizer,
// and which SceneRenderer follows from the setting and two callbacks. The choice test passes
// lambdas in place of the real probes and records whether the costly one was called. The last test
// uses the real probes, opens a window and compares what Qt Quick reports with the predicted
// choice, so its outcome depends on the machine it runs on. The macro below makes SceneRenderer
// known to Qt's meta types for use as a table column.
Q_DECLARE_METATYPE(lumaris::app::SceneRenderer)

class TestSceneRenderer : public QObject {
    Q_OBJECT

private slots:
    void softwareRasterizers_data();
    void softwareRasterizers();
    void choice_data();
    void choice();
    void firstWindowIsDrawnByTheChoice();
};

void TestSceneRenderer::softwareRasterizers_data()
{
    QTest::addColumn<QString>("renderer");
    QTest::addColumn<bool>("software");
    QTest::newRow("llvmpipe") << "llvmpipe (LLVM 15.0.6, 256 bits)" << true;
    QTest::newRow("softpipe") << "softpipe" << true;
    QTest::newRow("swrast") << "Software Rasterizer" << true;
    // "SWR" counts as a word of its own. The "Answrx" row below holds the same letters inside a
    // word and must not match.
    QTest::newRow("swr") << "SWR (LLVM 12.0.0, 256 bits)" << true;
    QTest::newRow("windows 1.1") << "GDI Generic" << true;
    QTest::newRow("warp") << "D3D12 (Microsoft Basic Render Driver)" << true;
    // The outer driver is only a layer; the name in its brackets tells that the processor does the
    // drawing.
    QTest::newRow("zink on lavapipe") << "zink (llvmpipe (LLVM 15.0.6, 256 bits))" << true;
    // Real GPUs, some naming the LLVM their shader compiler uses.
    QTest::newRow("radeonsi") << "AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0)" << false;
    QTest::newRow("intel") << "Mesa Intel(R) UHD Graphics 620 (KBL GT2)" << false;
    QTest::newRow("nvidia") << "NVIDIA GeForce GTX 1650/PCIe/SSE2" << false;
    // A virtual GPU that passes the work to a real one counts as hardware.
    QTest::newRow("virgl") << "virgl (AMD Radeon RX 580)" << false;
    QTest::newRow("swr inside a word") << "Answrx 9000" << false;
    // An empty string means no name was obtained and is not taken as proof of software. The
    // "device, no OpenGL" row of the choice table relies on the same answer.
    QTest::newRow("none") << "" << false;
}

void TestSceneRenderer::softwareRasterizers()
{
    QFETCH(QString, renderer);
    QFETCH(bool, software);
    QCOMPARE(isSoftwareRasterizer(renderer), software);
}

void TestSceneRenderer::choice_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("gpuDevice");
    QTest::addColumn<QString>("glRenderer");
    QTest::addColumn<SceneRenderer>("expected");
    // Tells whether the glRenderer callback may be called at all, as a right answer reached by a
    // needless probe should fail too.
    QTest::addColumn<bool>("probed");
    const QString gpu = QStringLiteral("Mesa Intel(R) UHD Graphics 620 (KBL GT2)");
    const QString llvmpipe = QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)");
    // Without a GPU device the driver is not loaded to ask it.
    QTest::newRow("no device") << "" << false << gpu << SceneRenderer::software << false;
    QTest::newRow("auto, no device") << "auto" << false << gpu << SceneRenderer::software << false;
    QTest::newRow("device, gpu") << "" << true << gpu << SceneRenderer::gpu << true;
    QTest::newRow("device, llvmpipe") << "" << true << llvmpipe << SceneRenderer::software << true;
    // A device without an OpenGL name still gets the GPU renderer, since only a recognised
    // software name turns it down.
    QTest::newRow("device, no OpenGL") << "" << true << "" << SceneRenderer::gpu << true;
    // An explicit setting ends the choice before any probe, even against a working GPU.
    QTest::newRow("set software") << "software" << true << gpu << SceneRenderer::software << false;
    // Spaces and capitals in the setting are ignored, and it wins although there is no device and
    // the driver names llvmpipe.
    QTest::newRow("set gpu") << " GPU " << false << llvmpipe << SceneRenderer::gpu << false;
    // An unknown word acts like no setting: without a device the choice falls to software and
    // nothing is probed.
    QTest::newRow("unknown setting") << "fast" << false << gpu << SceneRenderer::software << false;
}

void TestSceneRenderer::choice()
{
    QFETCH(QString, setting);
    QFETCH(bool, gpuDevice);
    QFETCH(QString, glRenderer);
    QFETCH(SceneRenderer, expected);
    QFETCH(bool, probed);
    bool asked = false;
    const SceneRenderer chosen = chooseSceneRenderer(setting, {.gpuDevice = [&] { return gpuDevice; },
                                                               .glRenderer =
                                                                   [&] {
                                                                       // Set only when the callback runs, so the flag still
                                                                       // being false afterwards proves that the driver was
                                                                       // not asked.
                                                                       asked = true;
                                                                       return glRenderer;
                                                                   }});
    QCOMPARE(chosen, expected);
    QCOMPARE(asked, probed);
}

void TestSceneRenderer::firstWindowIsDrawnByTheChoice()
{
    // What this machine should get, asked as the app asks it.
    const SceneRenderer expected = chooseSceneRenderer(qEnvironmentVariable(kSceneRendererVariable),
                                                       {.gpuDevice = hasGpuDevice, .glRenderer = probeGlRenderer});
    // The window is created only after the expected choice has been worked out, so the prediction
    // cannot be influenced by the scene it is checked against.
    ScreenWorld w;
    w.vpn.current = connectedFacts(w.clock.now());
    QVERIFY(w.show());
    // The screens ask it to draw raised surfaces flat where no shader runs.
    QCOMPARE(isSoftwareScene(), expected == SceneRenderer::software);
    // Asked after the window is shown, as the answer is dependable only once the scene graph is
    // running.
    const QSGRendererInterface::GraphicsApi api = w.window->rendererInterface()->graphicsApi();
    // The check is exact for software but open for the GPU, where Qt may use OpenGL, Vulkan or
    // another interface depending on the platform.
    if (expected == SceneRenderer::software)
        QCOMPARE(api, QSGRendererInterface::Software);
    else
        QVERIFY2(api != QSGRendererInterface::Software, "a GPU machine's window is drawn in software");
    // A null image would mean that nothing was rendered, even if the right interface was reported.
    QVERIFY(!w.window->grabWindow().isNull());
}

LUMARIS_WINDOW_TEST_MAIN(TestSceneRenderer)
#include "tst_scene_renderer.moc"
