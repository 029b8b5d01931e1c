// The same take gives the same output on every target (x86_64, arm64, armhf): a fixed speech-like
// signal through the chain engine and the rack at their default settings, compared with one
// committed reference.
//
// The input is built from exact arithmetic only (no libm call, no platform random source), so every
// target feeds the chain the same bits; what differs can only come from the chain itself.
//
// When the chain's output changes on purpose (a module becomes real, a default moves), print the new
// reference on x86_64 and paste it over kReference below:
//     FENO_PRINT_REFERENCE=1 build/release/tests/feno_engine_tests --gtest_filter='SameResults.*'
// then check that the arm64 and armhf runs pass against it (scripts/test.sh runs all three).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "EngineDriver.h"
#include "rack/Rack.h"
#include "rack/SuiteSettings.h"
#include "support/Signals.h"

namespace {

constexpr double kRateHz = 48000.0;
constexpr std::size_t kFrames = 144000;  // 3 s
constexpr std::size_t kWindowFrames = 4800;  // 100 ms per summary value
constexpr std::size_t kSampleAt = 60000;  // inside the fifth syllable's vowel
constexpr std::size_t kSampleCount = 256;

// Two-pole resonator coefficients {2 r cos w, r^2} at 48 kHz for formants F1-F3 with bandwidths of
// 80, 100 and 120 Hz (r = exp(-pi B / fs), w = 2 pi F / fs), written out so no target's libm enters.
constexpr double kFormants[5][3][2] = {
    {{1.9812090633043999, 0.98958266472685397}, {1.9616696183848557, 0.98699533165767528}, {1.8705339992040337, 0.98441476335171385}},  // /a/ 700, 1220, 2600 Hz
    {{1.9847693025006319, 0.98958266472685397}, {1.929597951521097, 0.98699533165767528}, {1.8807076190126222, 0.98441476335171385}},   // /e/ 530, 1840, 2480 Hz
    {{1.9883129230968424, 0.98958266472685397}, {1.898349181504815, 0.98699533165767528}, {1.8323080444267672, 0.98441476335171385}},   // /i/ 270, 2290, 3010 Hz
    {{1.9840199602155466, 0.98958266472685397}, {1.9749534778205251, 0.98699533165767528}, {1.8864280922178314, 0.98441476335171385}},  // /o/ 570, 840, 2410 Hz
    {{1.9880215171646773, 0.98958266472685397}, {1.974082023028457, 0.98699533165767528}, {1.8996603535453185, 0.98441476335171385}},   // /u/ 300, 870, 2240 Hz
};

// Ten syllables of 240 ms with 60 ms pauses: a glottal pulse train (gliding pitch with a triangle
// vibrato) through the vowel's formants, a hiss burst before every other vowel, a plosive click
// before every third, and a quiet, different noise floor on each channel. Peak at -6 dBFS.
test::Stereo speechLike() {
    std::vector<double> voice(kFrames, 0.0);
    test::Rng noise(20261214u);
    double phase = 0.0, previousPulse = 0.0;
    double y1[3] = {}, y2[3] = {};
    for (std::size_t i = 0; i < kFrames; ++i) {
        const std::size_t syllable = i / 14400, at = i % 14400;  // 300 ms per syllable
        const int vowel = static_cast<int>(syllable % 5);
        double env = 0.0;
        if (at < 11520) {  // 240 ms voiced, 20 ms attack, 40 ms release
            env = at < 960 ? double(at) / 960.0 : (at > 9600 ? double(11520 - at) / 1920.0 : 1.0);
        }
        // Pitch glides 110 -> 150 Hz (or back) over the syllable, with a 5.5 Hz, +-2 % vibrato.
        const double glide = double(at) / 14400.0;
        const double base = (syllable % 2 == 0) ? 110.0 + 40.0 * glide : 150.0 - 40.0 * glide;
        double tri = double(i % 8727) / 8727.0;  // 48000 / 5.5 frames per vibrato cycle
        tri = tri < 0.5 ? 4.0 * tri - 1.0 : 3.0 - 4.0 * tri;
        phase += base * (1.0 + 0.02 * tri) / kRateHz;
        if (phase >= 1.0) phase -= 1.0;
        // Glottal flow: smooth opening over 60 % of the period, closing over 15 %, then closed.
        double pulse = 0.0;
        if (phase < 0.6) {
            const double t = phase / 0.6;
            pulse = t * t * (3.0 - 2.0 * t);
        } else if (phase < 0.75) {
            const double t = (phase - 0.6) / 0.15;
            pulse = 1.0 - t * t;
        }
        double x = (pulse - previousPulse) * env;  // the flow's derivative excites the tract
        previousPulse = pulse;
        for (int f = 0; f < 3; ++f) {
            const double y = x + kFormants[vowel][f][0] * y1[f] - kFormants[vowel][f][1] * y2[f];
            y2[f] = y1[f];
            y1[f] = y;
            x = y * 0.02;
        }
        double s = x;
        // Hiss before the even syllables' vowels (the 60 ms pause), a click before every third.
        const double hiss = noise.bipolar();
        if (syllable % 2 == 1 && at >= 11520) s += 0.02 * hiss;
        if (syllable % 3 == 0 && at >= 13920 && at < 13968) s += (at % 2 == 0 ? 0.05 : -0.05);
        voice[i] = s;
    }
    double peak = 0.0;
    for (double v : voice) peak = std::fabs(v) > peak ? std::fabs(v) : peak;
    test::Stereo out{std::vector<float>(kFrames), std::vector<float>(kFrames)};
    test::Rng left(11u), right(12u);
    for (std::size_t i = 0; i < kFrames; ++i) {
        const double v = voice[i] * (0.5 / peak);
        out.left[i] = static_cast<float>(v + 3e-4 * left.bipolar());
        out.right[i] = static_cast<float>(0.8 * v + 3e-4 * right.bipolar());
    }
    return out;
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

void printReference(const Summary& s) {
    std::printf("// Printed by FENO_PRINT_REFERENCE=1 on the reference target.\nconst Reference kReference = {\n    {");
    for (std::size_t i = 0; i < s.windowRms.size(); ++i)
        std::printf("%s%.17g", i == 0 ? "" : (i % 4 == 0 ? ",\n     " : ", "), s.windowRms[i]);
    std::printf("},\n    {");
    for (std::size_t i = 0; i < s.samples.size(); ++i)
        std::printf("%s%.9gf", i == 0 ? "" : (i % 6 == 0 ? ",\n     " : ", "), static_cast<double>(s.samples[i]));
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
    {0.012158130212205215, 0.017917510427760373, 0.013824552843227729, 0.015272668265357553,
     0.014555332161910621, 0.017442265349893449, 0.0175965606618067, 0.014151721281630381,
     0.010730291534160509, 0.092779627083279359, 0.1057283162064761, 0.051735036792349663,
     0.10721745179220349, 0.15255192689439392, 0.11714311901884399, 0.01809266266106643,
     0.020935107823248436, 0.018732759643941884, 0.016093057794108152, 0.013403563126794778,
     0.015331351809537909, 0.012077760445784718, 0.016060742269161116, 0.018042919099932376,
     0.062418918454488458, 0.076654978835988791, 0.070013529646242759, 0.1478990438093104,
     0.17962377740870808, 0.094298843451546197, 0.0097240240950208692, 0.014331042178500205,
     0.011056464388817624, 0.012214582630465168, 0.011643825087210622, 0.013955516307591523,
     0.014071906890595325, 0.01131851712593724, 0.0085869838819767948, 0.074225717864181806,
     0.084582576657450517, 0.041391823831534551, 0.085773985099198063, 0.12203971203678921,
     0.093713897660639534, 0.014479078994152716, 0.016749374203465856, 0.014985021437745626,
     0.012876079658898384, 0.010714343353908515, 0.012263757013151492, 0.0096630083305333739,
     0.012850113121055924, 0.014432857943899109, 0.049938196612608586, 0.061321687537006189,
     0.056014396922542987, 0.11832224033801743, 0.14369819223077637, 0.075440372219175059},
    {-0.0211642347f, -0.0200704318f, -0.0197132193f, -0.0186636765f, -0.0175788179f, -0.0168306772f,
     -0.0157838278f, -0.0140803708f, -0.0128099481f, -0.0114681143f, -0.00992139895f, -0.00833208952f,
     -0.00601174217f, -0.00444465503f, -0.00244775461f, -5.91129065e-05f, 0.00204294664f, 0.00416526571f,
     0.00617741607f, 0.00863434561f, 0.0110801598f, 0.013555998f, 0.0155671965f, 0.0185051169f,
     0.0204834677f, 0.0229506046f, 0.0254979115f, 0.027807394f, 0.0303877667f, 0.0324475691f,
     0.0346188955f, 0.0371721573f, 0.0389637835f, 0.0412980579f, 0.0432888791f, 0.0452918187f,
     0.0474358164f, 0.048973415f, 0.0509880371f, 0.0521682166f, 0.0539221764f, 0.055416394f,
     0.0568454862f, 0.0577114038f, 0.059381865f, 0.0601832457f, 0.0609531924f, 0.062219806f,
     0.0631673411f, 0.0640035048f, 0.064255029f, 0.0653375238f, 0.0659212917f, 0.0665832832f,
     0.0670194253f, 0.0673347116f, 0.0675860941f, 0.0681986809f, 0.068778865f, 0.0687246844f,
     0.0695016235f, 0.0696069896f, 0.0695364922f, 0.0701741129f, 0.070499979f, 0.070479244f,
     0.0707675442f, 0.0708447993f, 0.0711307153f, 0.0709686503f, 0.0710882768f, 0.071020931f,
     0.0715382174f, 0.0712122023f, 0.0715712532f, 0.0712675974f, 0.0716658831f, 0.071503751f,
     0.0712965801f, 0.0709696189f, 0.0708751753f, 0.07056766f, 0.0701801777f, 0.0699567348f,
     0.0694798604f, 0.0691166595f, 0.0682649836f, 0.0676756427f, 0.0668104813f, 0.0661271214f,
     0.0656282827f, 0.0642387941f, 0.0636833981f, 0.0623497441f, 0.0612852499f, 0.0602122247f,
     0.058837235f, 0.0575716086f, 0.0562466644f, 0.0550095774f, 0.053819038f, 0.0524164066f,
     0.0508426204f, 0.0488546044f, 0.0475750826f, 0.0457842387f, 0.0444177985f, 0.0430044122f,
     0.04112022f, 0.0397392213f, 0.0381649062f, 0.0369278491f, 0.0350685194f, 0.0333857834f,
     0.0321172848f, 0.0308088399f, 0.0293257404f, 0.0279182196f, 0.0268861204f, 0.0257333089f,
     0.0241766442f, 0.0228208974f, 0.0217078794f, 0.0208924431f, 0.0197104439f, 0.0186796412f,
     0.0180447605f, 0.0173285287f, 0.0165168568f, 0.0156028681f, 0.0146903358f, 0.0140626784f,
     0.0130880466f, 0.012859514f, 0.0123746349f, 0.0115549508f, 0.0109257596f, 0.0106669674f,
     0.0101366322f, 0.00946187228f, 0.00893978309f, 0.00832494348f, 0.00818535779f, 0.00794050097f,
     0.00704158004f, 0.00675820978f, 0.00631848164f, 0.00628979271f, 0.00585850282f, 0.00494405953f,
     0.00453803595f, 0.00417467207f, 0.00383646414f, 0.00334071089f, 0.00322641293f, 0.00304601854f,
     0.00243776245f, 0.00180325913f, 0.0016814135f, 0.0014358476f, 0.00115578179f, 0.000708989392f,
     0.000317715341f, 0.000503084855f, -0.000107514265f, 5.15015272e-05f, -0.00010139517f, -0.00054565887f,
     -0.000674611831f, -0.00105319184f, -0.000997172901f, -0.00103046722f, -0.00106589159f, -0.00109652104f,
     -0.000910557748f, -0.000627315603f, -0.000628155307f, -0.000893138873f, -0.000709910761f, -0.000369746122f,
     -0.000216162502f, -4.67464852e-05f, -7.41197728e-05f, 0.000188155173f, 0.000434327056f, 0.000514479005f,
     0.000879413972f, 0.00100470416f, 0.00114999071f, 0.00175042031f, 0.00163478521f, 0.00220347242f,
     0.00219786493f, 0.00196860451f, 0.00246587861f, 0.00246039312f, 0.00212571188f, 0.0019193351f,
     0.00176165369f, 0.00192763843f, 0.00146738882f, 0.000948545465f, 0.000217516557f, -0.000496562338f,
     -0.00127057114f, -0.002127168f, -0.00297266594f, -0.00427996321f, -0.00585921947f, -0.00717612822f,
     -0.00852387026f, -0.010687842f, -0.012800809f, -0.0151176993f, -0.0170963462f, -0.0198074933f,
     -0.0225413591f, -0.0254454631f, -0.0290824082f, -0.0319664218f, -0.0357225426f, -0.0396200977f,
     -0.0435751751f, -0.0475415289f, -0.0516555421f, -0.0560091883f, -0.0606942251f, -0.0651734099f,
     -0.0702978224f, -0.0751952752f, -0.080778107f, -0.0859217644f, -0.0916215256f, -0.0973240882f,
     -0.102775164f, -0.108720265f, -0.114727452f, -0.120995536f, -0.1266637f, -0.132978112f,
     -0.139628902f, -0.145704344f, -0.152021423f, -0.158378601f, -0.165153101f, -0.171727911f,
     -0.178318247f, -0.185284868f, -0.192076802f, -0.198673964f, -0.205561295f, -0.212273955f,
     -0.218711272f, -0.225338921f, -0.232409492f, -0.238576517f, -0.0168891232f, -0.0160733238f,
     -0.0153963193f, -0.0148577588f, -0.0144960806f, -0.0136409895f, -0.0126405898f, -0.0111747086f,
     -0.0105403839f, -0.00919438805f, -0.00760694779f, -0.00649288669f, -0.00489193294f, -0.00322017982f,
     -0.00207619974f, -0.000248708064f, 0.00150714465f, 0.00313640013f, 0.00505319564f, 0.00715674413f,
     0.00906730257f, 0.0107931271f, 0.0129917283f, 0.0146943238f, 0.0166236684f, 0.0185908768f,
     0.0204470865f, 0.0225134119f, 0.0239400174f, 0.0261230338f, 0.0279232375f, 0.029458873f,
     0.0314797573f, 0.0333580859f, 0.0345189832f, 0.0364449099f, 0.0377063453f, 0.0393289253f,
     0.0405688137f, 0.0418858193f, 0.0428842194f, 0.044039242f, 0.045522593f, 0.0461997651f,
     0.0472871065f, 0.0483726747f, 0.0487443022f, 0.0499612615f, 0.0502397455f, 0.051108662f,
     0.0514030866f, 0.0520189069f, 0.0528487004f, 0.0531915426f, 0.0536929034f, 0.0539215207f,
     0.0544586517f, 0.0547580495f, 0.055116877f, 0.0551999696f, 0.0554352254f, 0.0555570163f,
     0.055529654f, 0.0559909716f, 0.0562614501f, 0.056193728f, 0.0567451008f, 0.0566414259f,
     0.0568354391f, 0.0569330603f, 0.0568177663f, 0.0567578971f, 0.0571233444f, 0.0568753704f,
     0.0574604534f, 0.0571175963f, 0.0568829104f, 0.0570969731f, 0.0568085387f, 0.0569248088f,
     0.0564949997f, 0.0562442355f, 0.0560341813f, 0.055784639f, 0.0554791577f, 0.055017557f,
     0.0544873998f, 0.0543185137f, 0.0536119193f, 0.0528208874f, 0.0525166467f, 0.0514096543f,
     0.0509357415f, 0.049894359f, 0.0489777327f, 0.0480112322f, 0.0469357446f, 0.0458829813f,
     0.0453198999f, 0.0437759906f, 0.0431489088f, 0.0417413749f, 0.0406458564f, 0.0392324291f,
     0.0378537178f, 0.0366221108f, 0.0355485901f, 0.0341331065f, 0.0330806337f, 0.0315477699f,
     0.0306353662f, 0.0296032969f, 0.0281319413f, 0.0266705286f, 0.025928542f, 0.0247695073f,
     0.0234042946f, 0.022234356f, 0.0214665104f, 0.0201542322f, 0.0191616956f, 0.018558329f,
     0.0172989201f, 0.01691401f, 0.0157970823f, 0.0150021436f, 0.0141621036f, 0.0137119116f,
     0.013157717f, 0.0124778207f, 0.0116706826f, 0.0113335103f, 0.0108167678f, 0.0102937371f,
     0.00993436668f, 0.00912207365f, 0.00865024421f, 0.00854539406f, 0.00819257833f, 0.00777532533f,
     0.0071917139f, 0.00666950922f, 0.00654649409f, 0.00643684203f, 0.00568597438f, 0.00518562319f,
     0.00493385689f, 0.00466741621f, 0.00436544139f, 0.00400768127f, 0.00389351696f, 0.00338339387f,
     0.00324205309f, 0.00294336863f, 0.00252796663f, 0.00226003514f, 0.00200009532f, 0.00177063746f,
     0.0011521806f, 0.00129951211f, 0.000920542341f, 0.000550771831f, 0.000136468036f, -7.5695687e-05f,
     8.01857386e-05f, -0.000341134844f, -0.000169930077f, -0.000177094451f, -0.000666945882f, -0.000909617869f,
     -0.000440841075f, -0.00101392146f, -0.000953858951f, -0.000717678922f, -0.000691910041f, -0.000614075514f,
     -0.000734977832f, -0.00066456286f, -0.000740919844f, -0.000195137312f, -0.000130241708f, 8.29441706e-05f,
     -0.000117468386f, 0.000178425224f, 0.000610508956f, 0.000287359115f, 0.000516668428f, 0.000900886604f,
     0.00128332875f, 0.00110611168f, 0.00158114918f, 0.00179218f, 0.00195530849f, 0.00152071135f,
     0.00194260688f, 0.00197335589f, 0.00175209052f, 0.00164344336f, 0.00160116062f, 0.00144444639f,
     0.00103223091f, 0.000549396966f, 0.000200429698f, -0.000170575106f, -0.00106045115f, -0.001389115f,
     -0.00237711566f, -0.00328152534f, -0.00467839651f, -0.00565004582f, -0.00679358374f, -0.00826908462f,
     -0.0100992089f, -0.0116805481f, -0.0140202213f, -0.0156998169f, -0.0182637163f, -0.0208363459f,
     -0.0231678989f, -0.0257119164f, -0.0284765493f, -0.0313856192f, -0.0345639139f, -0.0378654227f,
     -0.0413106345f, -0.0450443998f, -0.048405692f, -0.0525862649f, -0.0562860519f, -0.0601654351f,
     -0.0646851212f, -0.0687229186f, -0.0734117553f, -0.0774770677f, -0.0824725553f, -0.0871843472f,
     -0.0916582048f, -0.0967995077f, -0.10172493f, -0.10621009f, -0.11129754f, -0.11628215f,
     -0.121806063f, -0.127078801f, -0.132459119f, -0.137744486f, -0.142959923f, -0.148399562f,
     -0.153684705f, -0.159208417f, -0.164436176f, -0.169812113f, -0.175324515f, -0.180190712f,
     -0.185587063f, -0.19105956f}};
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
    // 100 dB below the signal: far above any real change of the chain, far below the last-bit
    // differences of a libm function or an order of summation between the targets.
    EXPECT_LT(residualDb(got.windowRms, kReference.windowRms), -100.0) << "the level summary moved";
    EXPECT_LT(residualDb(got.samples, kReference.samples), -100.0) << "the samples moved";
}

}  // namespace
