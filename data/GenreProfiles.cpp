#include "design/GenreProfile.h"

namespace qm {

// Rows: the default record (style 0 while the designed flag is off), then styles 0..4 in the order of
// the "style" choice. Per record, G0-G23: target curve in dB at the 24 third-octave centres; G24:
// tone-fit gain scale; G25-G27 low-cut factor, lowest and highest low-cut Hz; G28 expander threshold
// below the voice dB; G29 expander range dB; G30, G31 rider range dB, speed ms; G32-G35 comp 1 ratio,
// knee dB, attack ms, release ms; G36-G38 comp 1 GR target dB and its bounds; G39-G43 comp 2 ratio,
// knee dB, attack ms, first and second release ms; G44-G46 comp 2 GR target and bounds dB; G47
// ess-versus-voice target dB; G48 de-esser range dB; G49, G50 saturation drive, mix; G51-G55 reverb
// decay s, pre-delay ms, low cut Hz, high cut Hz, damping; G56 reverb return target dB (<= -99 none);
// G57 reverb duck dB; G58-G64 delay beats left, right, slap ms, feedback, cross-feed, balance, low cut
// Hz; G65 delay high cut Hz; G66 delay return target dB (<= -99 none); G67 delay duck dB; G68 low-cut
// slope dB/oct; G69 dynamic-EQ depth scale; G70 saturation air; G71 reverb size.
const GenreProfile genreProfiles[kGenreProfileCount] = {
    {"Hip-Hop / Rap",  // default record
     {
      -4.0f, -1.0f, 1.5f, 2.5f, 1.5f, 1.0f, 0.8f, 0.7f, 0.5f, 0.3f, 0.0f, -0.5f,
      -1.0f, -1.7f, -3.0f, -4.0f, -5.5f, -7.0f, -8.8f, -10.5f, -12.5f, -14.5f, -19.0f, -26.0f,
      0.85f, 0.9f, 90.0f, 180.0f, 20.0f, 10.0f, 6.0f, 260.0f, 4.0f, 4.0f, 0.8f, 60.0f,
      4.0f, 2.0f, 7.0f, 3.0f, 8.0f, 10.0f, 70.0f, 800.0f, 4.2f, 1.0f, 4.5f, 10.0f,
      12.0f, 1.15f, 0.35f, 0.8f, 22.0f, 450.0f, 6500.0f, 0.45f, -36.0f, 9.0f, 1.0f, 1.0f,
      0.0f, 0.18f, 0.35f, 0.5f, 450.0f, 3800.0f, -35.0f, 12.0f, 48.0f, 1.0f, 0.0f, 1.0f,
     }},
    {"Hip-Hop / Rap",  // style 0
     {
      -4.0f, -1.0f, 1.5f, 1.0f, 1.5f, 2.0f, 2.2f, 2.2f, 1.2f, 0.6f, 0.0f, -0.7f,
      -2.3f, -3.2f, -3.4f, -3.8f, -3.0f, -4.4f, -6.0f, -7.7f, -10.0f, -12.5f, -17.0f, -24.0f,
      0.85f, 0.9f, 60.0f, 180.0f, 20.0f, 5.0f, 6.0f, 260.0f, 4.0f, 4.0f, 0.8f, 60.0f,
      4.0f, 2.0f, 7.0f, 3.0f, 8.0f, 10.0f, 70.0f, 800.0f, 4.2f, 1.0f, 4.5f, 10.0f,
      12.0f, 1.15f, 0.35f, 0.8f, 22.0f, 450.0f, 6500.0f, 0.45f, -36.0f, 9.0f, 1.0f, 1.0f,
      0.0f, 0.18f, 0.35f, 0.5f, 450.0f, 3800.0f, -35.0f, 12.0f, 24.0f, 1.0f, 0.0f, 1.0f,
     }},
    {"Pop / R&B",  // style 1
     {
      0.5f, 2.0f, 3.0f, 3.5f, 3.0f, 2.0f, 1.5f, 1.0f, 0.5f, 0.5f, 0.0f, -0.5f,
      -1.5f, -2.5f, -3.5f, -4.0f, -5.0f, -6.5f, -8.0f, -9.5f, -11.0f, -12.5f, -16.5f, -24.0f,
      0.8f, 0.8f, 70.0f, 180.0f, 22.0f, 6.0f, 5.0f, 320.0f, 4.0f, 6.0f, 1.5f, 80.0f,
      5.0f, 2.5f, 8.0f, 3.0f, 8.0f, 15.0f, 80.0f, 900.0f, 4.5f, 1.5f, 5.0f, 13.0f,
      10.0f, 1.0f, 0.25f, 1.9f, 35.0f, 300.0f, 9000.0f, 0.3f, -19.0f, 4.0f, 0.75f, 0.75f,
      0.0f, 0.25f, 1.0f, 0.75f, 350.0f, 5500.0f, -21.0f, 8.0f, 24.0f, 1.0f, 0.08f, 1.0f,
     }},
    {"Rock / Worship / Country",  // style 2
     {
      0.5f, 2.5f, 3.5f, 4.0f, 3.5f, 2.5f, 2.0f, 1.5f, 1.5f, 1.0f, 0.0f, 0.0f,
      -0.5f, -1.0f, -2.0f, -3.0f, -5.0f, -7.0f, -9.5f, -12.0f, -14.5f, -17.0f, -22.0f, -30.0f,
      0.8f, 0.85f, 65.0f, 175.0f, 22.0f, 6.0f, 5.0f, 300.0f, 5.0f, 5.0f, 1.0f, 70.0f,
      5.5f, 3.0f, 9.0f, 2.5f, 8.0f, 12.0f, 80.0f, 900.0f, 4.5f, 1.5f, 5.0f, 14.0f,
      10.0f, 1.35f, 0.4f, 1.5f, 30.0f, 300.0f, 7000.0f, 0.4f, -21.0f, 3.0f, 0.0f, 0.0f,
      105.0f, 0.08f, 0.0f, 0.5f, 200.0f, 5000.0f, -18.0f, 2.0f, 24.0f, 0.8f, 0.0f, 0.85f,
     }},
    {"Acoustic / Singer-Songwriter",  // style 3
     {
      2.0f, 4.0f, 5.0f, 5.5f, 5.0f, 4.0f, 3.0f, 2.0f, 1.5f, 0.5f, 0.0f, -0.5f,
      -1.5f, -2.5f, -3.5f, -4.5f, -6.0f, -8.0f, -10.0f, -12.0f, -14.0f, -16.0f, -21.0f, -28.0f,
      0.6f, 0.7f, 60.0f, 160.0f, 24.0f, 4.0f, 4.0f, 400.0f, 3.0f, 8.0f, 3.0f, 100.0f,
      3.0f, 1.5f, 6.0f, 2.0f, 10.0f, 20.0f, 100.0f, 1000.0f, 6.0f, 1.0f, 4.0f, 15.0f,
      8.0f, 0.8f, 0.15f, 2.2f, 40.0f, 250.0f, 8000.0f, 0.35f, -18.0f, 2.0f, 1.0f, 1.0f,
      0.0f, 0.18f, 0.5f, 0.5f, 300.0f, 4500.0f, -26.0f, 6.0f, 12.0f, 0.7f, 0.0f, 1.1f,
     }},
    {"Spoken Word / Podcast",  // style 4
     {
      2.0f, 4.0f, 5.0f, 5.0f, 4.5f, 3.5f, 2.5f, 1.5f, 1.0f, 0.5f, 0.0f, 0.0f,
      -0.5f, -1.5f, -2.5f, -3.5f, -5.5f, -7.5f, -10.0f, -12.5f, -15.0f, -17.5f, -23.0f, -30.0f,
      0.8f, 0.75f, 70.0f, 160.0f, 20.0f, 10.0f, 6.0f, 280.0f, 4.0f, 6.0f, 1.5f, 80.0f,
      5.0f, 2.0f, 8.0f, 3.0f, 8.0f, 10.0f, 70.0f, 800.0f, 3.5f, 2.0f, 6.0f, 12.0f,
      12.0f, 0.8f, 0.15f, 1.0f, 10.0f, 300.0f, 7000.0f, 0.4f, -100.0f, 0.0f, 1.0f, 1.0f,
      0.0f, 0.1f, 0.0f, 0.5f, 300.0f, 4000.0f, -100.0f, 0.0f, 24.0f, 1.2f, 0.0f, 1.0f,
     }},
};

}  // namespace qm
