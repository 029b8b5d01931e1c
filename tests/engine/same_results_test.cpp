// The same take gives the same output on every target (x86_64, arm64, armhf), to well under what
// anyone hears: a fixed speech-like signal through the chain engine and the rack at their default
// settings, compared with one committed reference. The targets round differently (FMA where the
// processor has it, vector code per target), so the comparison is a residual, not the bits.
//
// The input is built from exact arithmetic only (no libm call, no platform random source), so every
// target feeds the chain the same bits; what differs can only come from the chain itself.
//
// When the chain's output changes on purpose (a module becomes real, a default moves), print the new
// reference on x86_64 and paste it over kReference below:
//     FENO_PRINT_REFERENCE=1 build/release/tests/feno_engine_tests --gtest_filter='SameResults.*'
// (the every-stage one goes to same_results_every_stage_reference.inc), then check that the arm64
// and armhf runs pass against it (scripts/test.sh runs all three).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "EngineDriver.h"
#include "analysis/Loudness.h"
#include "rack/Rack.h"
#include "rack/SuiteSettings.h"
#include "support/Signals.h"

namespace {

constexpr double kRateHz = 48000.0;
constexpr std::size_t kFrames = 144000;  // 3 s
constexpr std::size_t kWindowFrames = 4800;  // 100 ms per summary value
constexpr std::size_t kSampleAt = 60000;  // inside the fifth syllable's vowel
constexpr std::size_t kSampleCount = 256;

test::Stereo speechLike() {
    fixture::Take t = fixture::speechLike(kFrames);
    return {std::move(t.left), std::move(t.right)};
}

struct Summary {
    std::vector<double> windowRms;  // left then right, one per 100 ms window
    std::vector<float> samples;     // left then right, kSampleCount each from kSampleAt
};

Summary summarise(const test::Stereo& out) {
    Summary s;
    for (const std::vector<float>* ch : {&out.left, &out.right}) {
        for (std::size_t w = 0; w + kWindowFrames <= ch->size(); w += kWindowFrames)
            s.windowRms.push_back(test::rms(ch->data() + w, kWindowFrames));
    }
    for (const std::vector<float>* ch : {&out.left, &out.right})
        s.samples.insert(s.samples.end(), ch->begin() + kSampleAt, ch->begin() + kSampleAt + kSampleCount);
    return s;
}

// Prints values for pasting into a reference: `format` per value, `perLine` to a line.
template <class T>
void printValues(const std::vector<T>& values, const char* format, std::size_t perLine) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::printf("%s", i == 0 ? "" : (i % perLine == 0 ? ",\n     " : ", "));
        std::printf(format, static_cast<double>(values[i]));
    }
}

void printReference(const Summary& s) {
    std::printf("// Printed by FENO_PRINT_REFERENCE=1 on the reference target.\nconst Reference kReference = {\n    {");
    printValues(s.windowRms, "%.17g", 4);
    std::printf("},\n    {");
    printValues(s.samples, "%.9gf", 6);
    std::printf("}};\n");
}

// Relative residual of `got` against `want` in dB (RMS of the difference over RMS of `want`).
template <class T>
double residualDb(const std::vector<T>& got, const std::vector<T>& want) {
    double diff = 0.0, ref = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const double d = double(got[i]) - double(want[i]);
        diff += d * d;
        ref += double(want[i]) * double(want[i]);
    }
    if (diff == 0.0) return -400.0;
    return 10.0 * std::log10(diff / ref);
}

struct Reference {
    std::vector<double> windowRms;
    std::vector<float> samples;
};

// clang-format off
// Printed by FENO_PRINT_REFERENCE=1 on the reference target.
const Reference kReference = {
    {0.014258112350773313, 0.027217253085976497, 0.024208675120277742, 0.027615353835296865,
     0.025816125773334295, 0.027647976344572257, 0.032898987170768716, 0.024394656874398284,
     0.020429095740543361, 0.14678180759244494, 0.19595230060940017, 0.099594290300962812,
     0.16737126869867702, 0.24277830245220444, 0.19274888547284744, 0.022934677594728333,
     0.027712933632837448, 0.023420053342352077, 0.021929415075583155, 0.017638949408321791,
     0.019148795955417325, 0.016814529941824682, 0.024233175579580941, 0.027540182755275706,
     0.10058038714257833, 0.12521225387342222, 0.12701850785347993, 0.21773275982739543,
     0.26408307435378303, 0.14083127686768177, 0.011403709780462798, 0.021768561155085235,
     0.019361952415881008, 0.022084377584478027, 0.020655153677325896, 0.022121823632169427,
     0.026310263420184263, 0.019511932961628984, 0.016348701855832169, 0.11742938135067123,
     0.15676096116799654, 0.079684970529668636, 0.1338985103776541, 0.19422146915323973,
     0.15419922915856329, 0.018353098293466121, 0.022172226146639256, 0.018734199832520067,
     0.017546417817817388, 0.01410045473750274, 0.015317182653207848, 0.01344997982582514,
     0.01938959792039642, 0.022033579418643798, 0.08046747738650975, 0.10016353023522512,
     0.10162174125722537, 0.17419218683340906, 0.21126975259239161, 0.11266655212187437},
    {-0.0412249081f, -0.039093975f, -0.03839783f, -0.0363531746f, -0.0342397727f, -0.0327822454f,
     -0.030742947f, -0.0274247844f, -0.0249501131f, -0.0223363973f, -0.0193236861f, -0.0162280742f,
     -0.0117087206f, -0.00865651574f, -0.00476726145f, -0.000115128234f, 0.0039787814f, 0.00811206922f,
     0.0120307272f, 0.0168155264f, 0.0215785895f, 0.0264000352f, 0.0303165242f, 0.0360376723f,
     0.0398900323f, 0.0446941853f, 0.049654372f, 0.0541513301f, 0.0591757149f, 0.0631863028f,
     0.0674139932f, 0.0723853037f, 0.0758734345f, 0.0804181919f, 0.0842940435f, 0.0881934613f,
     0.0923674405f, 0.095360592f, 0.099282518f, 0.101579592f, 0.104993828f, 0.107902266f,
     0.110683829f, 0.112368822f, 0.115620263f, 0.117179498f, 0.118677527f, 0.121142536f,
     0.122986242f, 0.124613076f, 0.125101626f, 0.127207965f, 0.128343344f, 0.129630983f,
     0.130478889f, 0.13109149f, 0.131579652f, 0.132771015f, 0.133899271f, 0.133792534f,
     0.135303825f, 0.135507703f, 0.135369167f, 0.136609167f, 0.137242243f, 0.137200594f,
     0.137760535f, 0.137909621f, 0.138464883f, 0.138148114f, 0.138379663f, 0.138247252f,
     0.139252886f, 0.138616964f, 0.139314562f, 0.138722166f, 0.139496118f, 0.13917923f,
     0.138774663f, 0.138136968f, 0.137951836f, 0.13735199f, 0.136596501f, 0.136160329f,
     0.135230869f, 0.134522691f, 0.13286379f, 0.131715521f, 0.130030453f, 0.128699213f,
     0.127727136f, 0.125021711f, 0.123939626f, 0.121342942f, 0.119270124f, 0.117180742f,
     0.114503749f, 0.112039641f, 0.109460115f, 0.107051656f, 0.104733787f, 0.102003247f,
     0.0989396945f, 0.0950701162f, 0.0925793052f, 0.0890935436f, 0.0864337236f, 0.0836825669f,
     0.0800153613f, 0.0773273408f, 0.0742632151f, 0.071855396f, 0.0682368129f, 0.0649618879f,
     0.0624930598f, 0.0599465407f, 0.0570602454f, 0.0543210544f, 0.0523123778f, 0.0500688776f,
     0.0470396504f, 0.0444013998f, 0.042235449f, 0.0406485274f, 0.0383484438f, 0.0363425761f,
     0.0351070315f, 0.0337132551f, 0.0321337953f, 0.0303553324f, 0.0285797268f, 0.027358368f,
     0.0254620202f, 0.0250171833f, 0.0240736548f, 0.0224788208f, 0.0212545991f, 0.0207509529f,
     0.0197190791f, 0.0184062757f, 0.0173904803f, 0.0161942802f, 0.0159225967f, 0.0154461395f,
     0.0136973942f, 0.0131460493f, 0.0122905737f, 0.0122346496f, 0.0113956118f, 0.00961679779f,
     0.00882694684f, 0.00812008791f, 0.00746217463f, 0.00649783807f, 0.00627546385f, 0.00592453498f,
     0.00474142469f, 0.00350728771f, 0.00327026937f, 0.00279262848f, 0.00224789721f, 0.00137891073f,
     0.000617917161f, 0.000978428638f, -0.000209097867f, 0.00010016124f, -0.00019719344f, -0.00106118817f,
     -0.00131196063f, -0.00204818929f, -0.0019392278f, -0.00200395659f, -0.00207282626f, -0.00213237084f,
     -0.00177071639f, -0.00121989753f, -0.0012215185f, -0.0017367918f, -0.00138047442f, -0.00071899168f,
     -0.000420335855f, -9.08993534e-05f, -0.000144125836f, 0.000365863903f, 0.000844531751f, 0.00100037421f,
     0.0017099519f, 0.00195355015f, 0.00223602355f, 0.00340345642f, 0.00317858905f, 0.00428427197f,
     0.004273328f, 0.00382753648f, 0.00479433406f, 0.00478362199f, 0.0041328771f, 0.00373159652f,
     0.00342499604f, 0.00374766625f, 0.00285283197f, 0.00184410182f, 0.000422877725f, -0.00096536614f,
     -0.00247009075f, -0.00413534231f, -0.00577898417f, -0.00832034182f, -0.0113903377f, -0.0139502734f,
     -0.0165701006f, -0.0207765773f, -0.0248838291f, -0.0293873996f, -0.0332333744f, -0.0385031626f,
     -0.0438170135f, -0.0494616553f, -0.0565307103f, -0.0621360689f, -0.0694364905f, -0.077011697f,
     -0.0846985504f, -0.092407167f, -0.100402653f, -0.108863726f, -0.117968768f, -0.126673505f,
     -0.136632189f, -0.146149486f, -0.156998739f, -0.166994169f, -0.178070232f, -0.189151555f,
     -0.199743852f, -0.211296067f, -0.222968698f, -0.235148162f, -0.24616152f, -0.258430481f,
     -0.271353036f, -0.28315711f, -0.29543063f, -0.307781756f, -0.320943654f, -0.333717197f,
     -0.346520752f, -0.360055089f, -0.373249859f, -0.386065781f, -0.399445385f, -0.412485212f,
     -0.424989849f, -0.437863976f, -0.451598585f, -0.463577151f, -0.032897599f, -0.0313082486f,
     -0.0299892835f, -0.0289399922f, -0.0282352604f, -0.0265694801f, -0.0246207025f, -0.0217653383f,
     -0.0205296539f, -0.0179078691f, -0.0148158837f, -0.0126459366f, -0.00952773169f, -0.00627169944f,
     -0.00404361822f, -0.000484380871f, 0.00293526938f, 0.00610830169f, 0.00984126981f, 0.0139378719f,
     0.0176585522f, 0.0210193973f, 0.0253008995f, 0.0286163725f, 0.0323733576f, 0.0362040177f,
     0.0398184396f, 0.0438419804f, 0.0466196798f, 0.0508703142f, 0.0543753952f, 0.0573652387f,
     0.0612999424f, 0.0649569631f, 0.0672169179f, 0.0709665045f, 0.0734221265f, 0.0765809119f,
     0.0789944828f, 0.0815581754f, 0.0835014209f, 0.0857495964f, 0.088637054f, 0.089954704f,
     0.0920709968f, 0.0941837952f, 0.094906494f, 0.0972750187f, 0.0978163183f, 0.0995071754f,
     0.100079484f, 0.101277508f, 0.102892071f, 0.103558607f, 0.104533724f, 0.104977831f,
     0.106022574f, 0.106604449f, 0.10730201f, 0.107462771f, 0.107919745f, 0.108155839f,
     0.108101547f, 0.108998574f, 0.109524094f, 0.109391235f, 0.11046353f, 0.11026068f,
     0.110637322f, 0.110826306f, 0.110600837f, 0.110483259f, 0.111193582f, 0.110709839f,
     0.111847661f, 0.11117924f, 0.11072138f, 0.111137003f, 0.110574529f, 0.110799797f,
     0.10996215f, 0.109473035f, 0.109063156f, 0.108576432f, 0.107980847f, 0.107081421f,
     0.106048562f, 0.105718859f, 0.104342625f, 0.10280209f, 0.102209009f, 0.100053616f,
     0.099130325f, 0.0971026868f, 0.0953178853f, 0.0934360549f, 0.0913421288f, 0.0892924815f,
     0.0881958604f, 0.085190475f, 0.0839693397f, 0.0812294707f, 0.0790967941f, 0.0763455406f,
     0.073661916f, 0.0712645575f, 0.0691748932f, 0.0664198399f, 0.0643712133f, 0.0613878481f,
     0.0596118569f, 0.05760305f, 0.0547395125f, 0.05189538f, 0.050451152f, 0.0481954589f,
     0.045538649f, 0.0432618484f, 0.0417674333f, 0.0392137542f, 0.0372822434f, 0.0361079387f,
     0.0336572602f, 0.0329080485f, 0.0307346527f, 0.0291877445f, 0.0275531206f, 0.0266769957f,
     0.0255985409f, 0.0242755581f, 0.0227050558f, 0.0220488869f, 0.0210433789f, 0.0200256649f,
     0.0193263479f, 0.01774594f, 0.0168278944f, 0.0166237559f, 0.0159372538f, 0.0151254172f,
     0.0139899757f, 0.0129740108f, 0.012734592f, 0.0125211691f, 0.0110604493f, 0.0100870607f,
     0.0095972307f, 0.00907886773f, 0.00849139784f, 0.00779542839f, 0.00757329259f, 0.00658098562f,
     0.00630600611f, 0.00572498934f, 0.00491696503f, 0.00439578854f, 0.00389016606f, 0.00344383903f,
     0.00224093627f, 0.00252746511f, 0.00179037673f, 0.00107119407f, 0.00026541343f, -0.000147217535f,
     0.000155948394f, -0.000663445913f, -0.000330480223f, -0.000344410248f, -0.00129705202f, -0.0017689747f,
     -0.000857314968f, -0.00197177986f, -0.00185495801f, -0.001395648f, -0.00134552293f, -0.0011941503f,
     -0.00142924697f, -0.00129230449f, -0.00144077372f, -0.000379455276f, -0.000253259786f, 0.000161286385f,
     -0.000228417106f, 0.000346944202f, 0.00118711032f, 0.000558752916f, 0.00100462162f, 0.00175168691f,
     0.00249528419f, 0.00215068553f, 0.00307430141f, 0.00348458439f, 0.00380172301f, 0.00295670284f,
     0.00377695286f, 0.00383669976f, 0.00340647018f, 0.00319520384f, 0.00311296689f, 0.00280825631f,
     0.00200681714f, 0.00106810289f, 0.000389658962f, -0.000331614632f, -0.00206160033f, -0.00270052301f,
     -0.00462121097f, -0.00637935661f, -0.0090948157f, -0.0109835966f, -0.0132064866f, -0.0160746481f,
     -0.019632116f, -0.0227058977f, -0.0272537339f, -0.0305183828f, -0.0355019122f, -0.0405023247f,
     -0.0450340137f, -0.0499786139f, -0.0553519316f, -0.0610059053f, -0.0671830624f, -0.0735995993f,
     -0.0802953094f, -0.0875517428f, -0.094084084f, -0.102208659f, -0.109398618f, -0.116937503f,
     -0.125720724f, -0.133567184f, -0.142678797f, -0.150578439f, -0.160285667f, -0.169441342f,
     -0.178134456f, -0.188124537f, -0.197694838f, -0.206409365f, -0.216294199f, -0.225979f,
     -0.236711636f, -0.246955961f, -0.257409096f, -0.267677546f, -0.277809888f, -0.288377702f,
     -0.298645139f, -0.309375793f, -0.319531292f, -0.329974473f, -0.340682596f, -0.350134909f,
     -0.360617131f, -0.371247202f}};
// clang-format on

// The engine at its default block (switched on) with the rack at its default settings, driven as the
// shell drives them: engine prepared, rack prepared to its latencies and inserted, pieces of 256.
TEST(SameResults, SpeechLikeTakeThroughTheEngineAndRackAtDefaults) {
    qm::ChainSettings block;
    qm::ChainSettings::setDefaults(block);
    block[qm::cs::kValid] = 1.0f;
    qm::ChainEngine engine;
    test::prepareEnabled(engine, kRateHz, block);
    engine.snap = true;  // the chain fully in from the first frame
    qm::suite::Rack rack;
    rack.prepare(engine.chainLatency(), engine.safetyLookAhead(), kRateHz);
    engine.insert = &rack;
    rack.applySettings(qm::SuiteSettings::defaults());

    const test::Stereo out = test::render(engine, speechLike(), {256, 100, 512, 37});
    const Summary got = summarise(out);
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
    for (float v : out.right) ASSERT_TRUE(std::isfinite(v));

    if (std::getenv("FENO_PRINT_REFERENCE")) printReference(got);
    ASSERT_EQ(got.windowRms.size(), kReference.windowRms.size()) << "no reference yet: print one (see the top)";
    ASSERT_EQ(got.samples.size(), kReference.samples.size());
    // 90 dB below the signal: far above the rounding differences between the targets (fused
    // multiply-adds, libm's last bits, orders of summation), far below any real change of the chain.
    const double levelDb = residualDb(got.windowRms, kReference.windowRms);
    const double samplesDb = residualDb(got.samples, kReference.samples);
    std::printf("default render against the reference: level summary %.1f dB, samples %.1f dB\n", levelDb, samplesDb);
    EXPECT_LT(levelDb, -90.0) << "the level summary moved";
    EXPECT_LT(samplesDb, -90.0) << "the samples moved";
}

// --- the whole engine with every stage in use -----------------------------------------------------

// Excerpts of the render compared sample by sample: one 256-frame window in each of eight syllables,
// both channels (the spectral stage's hops, the returns' tails and the de-click all reach them).
constexpr std::size_t kExcerptAt[8] = {9000, 24000, 38000, 53000, 67000, 96000, 111000, 140000};

struct EveryStageSummary {
    std::vector<double> windowRms;  // left then right, one per 100 ms window
    std::vector<float> excerpts;    // left then right, kExcerptAt order, 256 each
    double integratedLufs = 0.0;
};

EveryStageSummary summariseEveryStage(const test::Stereo& out) {
    EveryStageSummary s;
    s.windowRms = summarise(out).windowRms;
    for (const std::vector<float>* ch : {&out.left, &out.right})
        for (std::size_t at : kExcerptAt) s.excerpts.insert(s.excerpts.end(), ch->begin() + at, ch->begin() + at + 256);
    s.integratedLufs = qm::integratedLoudness(out.left.data(), out.right.data(),
                                              static_cast<std::int64_t>(out.left.size()), kRateHz);
    return s;
}

void printEveryStageReference(const EveryStageSummary& s) {
    std::printf("// Printed by FENO_PRINT_REFERENCE=1 on the reference target.\nconst EveryStageSummary kEveryStageReference = {\n    {");
    printValues(s.windowRms, "%.17g", 4);
    std::printf("},\n    {");
    printValues(s.excerpts, "%.9gf", 6);
    std::printf("},\n    %.17g};\n", s.integratedLufs);
}

#include "same_results_every_stage_reference.inc"

// The engine alone on the designed-looking block with every stage in use (spectral reductions,
// de-clip, saturation, banks, returns), the user's switches on. The targets' rounding (fused
// multiply-adds, libm's last bits, orders of summation) differs, and the dynamics, the spectral gains
// and the returns carry such differences on: the render must agree within -90 dB of residual and
// 0.01 LU (arm64 built with fused multiply-adds lands near -99 dB).
TEST(SameResults, SpeechLikeTakeThroughTheEngineWithEveryStage) {
    auto engine = fixture::runningEngine(fixture::everyStageBlock(), fixture::EngineMode::Full, kRateHz);
    const test::Stereo out = test::render(*engine, speechLike(), {256, 100, 37, 200});
    for (std::size_t i = 0; i < out.left.size(); ++i)
        ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << "frame " << i;
    const EveryStageSummary got = summariseEveryStage(out);

    if (std::getenv("FENO_PRINT_REFERENCE")) printEveryStageReference(got);
    const EveryStageSummary& want = kEveryStageReference;
    ASSERT_EQ(got.windowRms.size(), want.windowRms.size()) << "no reference yet: print one (see the top)";
    ASSERT_EQ(got.excerpts.size(), want.excerpts.size());
    const double levelDb = residualDb(got.windowRms, want.windowRms);
    const double samplesDb = residualDb(got.excerpts, want.excerpts);
    // The margins on this target, for the test log (-400 dB: bit-identical).
    std::printf("every-stage render against the reference: level summary %.1f dB, samples %.1f dB, "
                "integrated loudness %+.5f LU\n",
                levelDb, samplesDb, got.integratedLufs - want.integratedLufs);
    EXPECT_LT(levelDb, -90.0) << "the level summary moved";
    EXPECT_LT(samplesDb, -90.0) << "the samples moved";
    EXPECT_NEAR(got.integratedLufs, want.integratedLufs, 0.01) << "the integrated loudness moved";
}

}  // namespace
