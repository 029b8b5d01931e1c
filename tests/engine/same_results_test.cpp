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
    {0.012196826499604714, 0.017955271587225232, 0.013833327147303908, 0.015334953747533568,
     0.014555557025393989, 0.01744281576791773, 0.017597308852869489, 0.014151742835500884,
     0.010730312488525004, 0.092779717685883861, 0.10572848589419423, 0.051735088556357882,
     0.10721750791920304, 0.15255213505765092, 0.11714334218225335, 0.018092679257559686,
     0.020935137559861171, 0.018732677335700033, 0.01609284528082092, 0.013403578802333848,
     0.015331364003976326, 0.012077774529990421, 0.016060764692113164, 0.018042834574985213,
     0.06241893500519264, 0.076655076272666212, 0.070013652376613139, 0.14789921445869866,
     0.17962405442511492, 0.094299006259017742, 0.0097551076133430507, 0.014361344694499595,
     0.011063488772139874, 0.012264384697529079, 0.011644005710978985, 0.013955957011957636,
     0.014072505665856678, 0.011318534325770395, 0.008587000605712521, 0.074225790118289378,
     0.084582711793936519, 0.04139186530287136, 0.085774030432055934, 0.12203987924460277,
     0.093714076156101014, 0.014479092284827745, 0.016749397937977212, 0.014984955608092741,
     0.012875909733855365, 0.010714355887115209, 0.01226376673327125, 0.0096630195855378215,
     0.012850131020721928, 0.014432790328993018, 0.049938209936834059, 0.061321765544418615,
     0.056014495009403066, 0.11832237683087247, 0.14369841338698269, 0.075440503081691909},
    {-0.0211643055f, -0.02007051f, -0.0197132938f, -0.0186637547f, -0.0175789017f, -0.0168307554f,
     -0.0157839097f, -0.0140804611f, -0.0128100393f, -0.0114682037f, -0.00992148835f, -0.00833217893f,
     -0.00601184182f, -0.00444474863f, -0.00244784751f, -5.92103715e-05f, 0.00204285211f, 0.00416517491f,
     0.00617733318f, 0.00863426179f, 0.0110800769f, 0.013555917f, 0.0155671276f, 0.0185050424f,
     0.0204834063f, 0.0229505487f, 0.0254978593f, 0.0278073475f, 0.0303877201f, 0.0324475393f,
     0.0346188769f, 0.0371721312f, 0.0389637761f, 0.0412980542f, 0.0432888791f, 0.0452918299f,
     0.0474358276f, 0.0489734411f, 0.0509880707f, 0.052168265f, 0.0539222248f, 0.0554164499f,
     0.0568455458f, 0.057711482f, 0.0593819395f, 0.0601833276f, 0.060953293f, 0.0622199029f,
     0.0631674454f, 0.0640036091f, 0.0642551482f, 0.0653376356f, 0.0659214109f, 0.0665834025f,
     0.067019552f, 0.0673348382f, 0.0675862283f, 0.068198815f, 0.0687789917f, 0.0687248185f,
     0.0695017651f, 0.0696071386f, 0.0695366487f, 0.0701742619f, 0.070500128f, 0.0704794005f,
     0.0707677007f, 0.0708449557f, 0.0711308718f, 0.0709688142f, 0.0710884407f, 0.0710210949f,
     0.0715383738f, 0.0712123662f, 0.0715714097f, 0.0712677613f, 0.0716660395f, 0.0715039149f,
     0.071296744f, 0.0709697902f, 0.0708753467f, 0.0705678388f, 0.0701803565f, 0.0699569136f,
     0.0694800392f, 0.0691168383f, 0.0682651624f, 0.0676758215f, 0.0668106675f, 0.0661273077f,
     0.0656284615f, 0.0642389879f, 0.0636835843f, 0.0623499341f, 0.0612854399f, 0.060212411f,
     0.058837425f, 0.0575718023f, 0.0562468506f, 0.0550097637f, 0.0538192131f, 0.0524165854f,
     0.0508427955f, 0.0488547906f, 0.0475752577f, 0.0457844175f, 0.0444179736f, 0.0430045761f,
     0.0411203913f, 0.0397393815f, 0.0381650664f, 0.0369279943f, 0.0350686722f, 0.0333859324f,
     0.0321174264f, 0.0308089759f, 0.0293258727f, 0.0279183462f, 0.0268862378f, 0.0257334225f,
     0.0241767596f, 0.022821011f, 0.0217079856f, 0.02089254f, 0.019710537f, 0.0186797287f,
     0.0180448405f, 0.0173286051f, 0.0165169276f, 0.0156029398f, 0.0146904076f, 0.0140627455f,
     0.0130881146f, 0.0128595717f, 0.0123746861f, 0.0115550039f, 0.0109258117f, 0.010667013f,
     0.010136676f, 0.00946191978f, 0.00893982872f, 0.00832498819f, 0.00818539504f, 0.00794053357f,
     0.00704161962f, 0.00675824517f, 0.0063185161f, 0.00628981926f, 0.00585852982f, 0.00494409539f,
     0.00453807041f, 0.00417470327f, 0.00383649208f, 0.00334073813f, 0.00322643435f, 0.003046036f,
     0.00243778434f, 0.00180328533f, 0.00168143399f, 0.00143586495f, 0.00115579716f, 0.00070900633f,
     0.000317732629f, 0.000503092888f, -0.000107500928f, 5.15074171e-05f, -0.000101390418f, -0.000545649731f,
     -0.000674603914f, -0.00105318148f, -0.000997168012f, -0.00103046536f, -0.0010658917f, -0.00109652244f,
     -0.000910563103f, -0.000627325266f, -0.00062816299f, -0.000893139921f, -0.000709913846f, -0.00036975398f,
     -0.000216171087f, -4.67551945e-05f, -7.41249314e-05f, 0.000188148406f, 0.000434318994f, 0.000514472893f,
     0.000879405066f, 0.00100469706f, 0.00114998501f, 0.00175040856f, 0.00163478032f, 0.00220346288f,
     0.00219786051f, 0.00196860824f, 0.00246587652f, 0.00246039359f, 0.00212572003f, 0.00191934721f,
     0.00176166662f, 0.00192764611f, 0.00146740174f, 0.000948563742f, 0.000217541892f, -0.000496533234f,
     -0.00127053959f, -0.00212713494f, -0.00297263311f, -0.00427992409f, -0.00585917244f, -0.00717608072f,
     -0.00852382462f, -0.0106877871f, -0.0128007494f, -0.0151176332f, -0.0170962848f, -0.0198074281f,
     -0.022541292f, -0.0254453924f, -0.0290823299f, -0.031966351f, -0.035722468f, -0.0396200195f,
     -0.0435750932f, -0.0475414507f, -0.0516554751f, -0.0560091212f, -0.0606941581f, -0.0651733503f,
     -0.0702977702f, -0.0751952156f, -0.0807780474f, -0.0859217197f, -0.0916214809f, -0.097324051f,
     -0.102775149f, -0.108720258f, -0.114727437f, -0.120995529f, -0.12666373f, -0.132978126f,
     -0.139628947f, -0.145704389f, -0.152021497f, -0.158378676f, -0.16515319f, -0.171728f,
     -0.178318366f, -0.185284972f, -0.192076936f, -0.198674098f, -0.205561459f, -0.212274119f,
     -0.21871148f, -0.22533913f, -0.232409716f, -0.238576755f, -0.0168891754f, -0.0160733834f,
     -0.0153963827f, -0.0148578202f, -0.0144961383f, -0.013641051f, -0.012640655f, -0.0111747859f,
     -0.0105404537f, -0.0091944607f, -0.00760702742f, -0.00649296166f, -0.00489200978f, -0.00322025851f,
     -0.00207626959f, -0.000248780532f, 0.00150707178f, 0.00313633052f, 0.00505312532f, 0.00715667149f,
     0.00906723365f, 0.0107930647f, 0.0129916668f, 0.0146942707f, 0.0166236199f, 0.0185908303f,
     0.0204470437f, 0.0225133747f, 0.0239399932f, 0.0261230078f, 0.0279232152f, 0.0294588599f,
     0.0314797498f, 0.0333580747f, 0.0345189869f, 0.0364449173f, 0.0377063602f, 0.0393289439f,
     0.0405688398f, 0.0418858565f, 0.0428842641f, 0.0440392867f, 0.0455226414f, 0.0461998209f,
     0.0472871661f, 0.0483727381f, 0.0487443805f, 0.0499613322f, 0.0502398275f, 0.0511087514f,
     0.0514031835f, 0.0520190038f, 0.0528487898f, 0.0531916395f, 0.0536930002f, 0.0539216213f,
     0.0544587597f, 0.0547581613f, 0.0551169887f, 0.055200085f, 0.0554353409f, 0.0555571355f,
     0.055529777f, 0.0559910908f, 0.0562615655f, 0.0561938472f, 0.0567452125f, 0.0566415451f,
     0.0568355583f, 0.0569331795f, 0.0568178929f, 0.0567580238f, 0.0571234673f, 0.0568754971f,
     0.0574605688f, 0.0571177229f, 0.0568830408f, 0.0570970997f, 0.0568086691f, 0.0569249392f,
     0.0564951338f, 0.0562443733f, 0.0560343191f, 0.0557847768f, 0.0554792956f, 0.0550176986f,
     0.0544875488f, 0.0543186553f, 0.0536120608f, 0.0528210364f, 0.052516792f, 0.0514098071f,
     0.0509358831f, 0.049894508f, 0.0489778854f, 0.0480113886f, 0.0469358973f, 0.045883134f,
     0.0453200452f, 0.0437761396f, 0.0431490503f, 0.0417415239f, 0.040645998f, 0.0392325744f,
     0.0378538668f, 0.0366222523f, 0.035548728f, 0.0341332406f, 0.0330807641f, 0.031547904f,
     0.030635491f, 0.0296034142f, 0.0281320605f, 0.0266706496f, 0.0259286538f, 0.0247696135f,
     0.0234044008f, 0.0222344622f, 0.0214666054f, 0.0201543272f, 0.0191617887f, 0.0185584091f,
     0.0172990058f, 0.0169140808f, 0.0157971587f, 0.0150022153f, 0.0141621735f, 0.013711974f,
     0.0131577738f, 0.0124778757f, 0.0116707394f, 0.0113335615f, 0.0108168153f, 0.0102937846f,
     0.00993440859f, 0.00912212022f, 0.00865028985f, 0.00854542945f, 0.00819261186f, 0.00777535886f,
     0.00719174976f, 0.00666954601f, 0.00654652528f, 0.00643686764f, 0.00568600604f, 0.00518565672f,
     0.00493388623f, 0.00466744183f, 0.0043654656f, 0.00400770502f, 0.00389353652f, 0.00338341622f,
     0.00324207265f, 0.00294338749f, 0.00252798712f, 0.00226005446f, 0.00200011325f, 0.00177065341f,
     0.00115220144f, 0.00129952433f, 0.000920555613f, 0.000550786383f, 0.000136484217f, -7.56818408e-05f,
     8.01913411e-05f, -0.000341126375f, -0.00016992804f, -0.000177094611f, -0.000666939188f, -0.000909609371f,
     -0.000440843462f, -0.0010139161f, -0.000953856623f, -0.000717682415f, -0.000691914523f, -0.000614080869f,
     -0.000734980102f, -0.000664565596f, -0.000740920717f, -0.000195146917f, -0.000130250468f, 8.29348137e-05f,
     -0.000117471114f, 0.000178419941f, 0.000610498886f, 0.00028735763f, 0.000516665459f, 0.000900879328f,
     0.00128331792f, 0.00110610819f, 0.00158114126f, 0.00179217267f, 0.00195530313f, 0.00152071705f,
     0.00194260734f, 0.00197335728f, 0.00175209669f, 0.00164345151f, 0.00160116865f, 0.00144445547f,
     0.00103224465f, 0.000549415243f, 0.000200448325f, -0.000170556945f, -0.00106042554f, -0.00138909358f,
     -0.00237708818f, -0.00328149484f, -0.00467835693f, -0.0056500081f, -0.00679354696f, -0.00826904364f,
     -0.0100991605f, -0.0116804997f, -0.0140201636f, -0.0156997666f, -0.0182636566f, -0.0208362844f,
     -0.0231678393f, -0.0257118605f, -0.0284764916f, -0.031385567f, -0.0345638581f, -0.0378653668f,
     -0.0413105786f, -0.0450443402f, -0.0484056436f, -0.052586209f, -0.0562860034f, -0.0601653904f,
     -0.0646850765f, -0.0687228814f, -0.073411718f, -0.0774770528f, -0.0824725404f, -0.0871843249f,
     -0.0916582048f, -0.0967995077f, -0.10172493f, -0.106210113f, -0.11129757f, -0.116282195f,
     -0.121806107f, -0.127078861f, -0.132459179f, -0.137744546f, -0.142960012f, -0.148399651f,
     -0.153684825f, -0.159208521f, -0.164436296f, -0.169812262f, -0.175324649f, -0.180190891f,
     -0.185587242f, -0.191059768f}};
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
