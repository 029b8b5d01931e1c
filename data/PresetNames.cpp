// Generated preset name tables; the order of each table is the order of its host choice list.
#include "data/PresetNames.h"

namespace qm {

// Rows 1-100 "Male", 101-200 "Female", 201-300 "Industry"; four variants per base.
constexpr std::array<const char*, 300> eqPresetNames = {{
    "Trap Lead - Clean",
    "Trap Lead - Thick",
    "Trap Lead - Crisp",
    "Trap Lead - Spacey",

    "Melodic Trap - Clean",
    "Melodic Trap - Thick",
    "Melodic Trap - Crisp",
    "Melodic Trap - Spacey",

    "Drill - Clean",
    "Drill - Thick",
    "Drill - Crisp",
    "Drill - Spacey",

    "Boom Bap - Clean",
    "Boom Bap - Thick",
    "Boom Bap - Crisp",
    "Boom Bap - Spacey",

    "West Coast - Clean",
    "West Coast - Thick",
    "West Coast - Crisp",
    "West Coast - Spacey",

    "Southern Bounce - Clean",
    "Southern Bounce - Thick",
    "Southern Bounce - Crisp",
    "Southern Bounce - Spacey",

    "Conscious Lyrical - Clean",
    "Conscious Lyrical - Thick",
    "Conscious Lyrical - Crisp",
    "Conscious Lyrical - Spacey",

    "Emo Rap - Clean",
    "Emo Rap - Thick",
    "Emo Rap - Crisp",
    "Emo Rap - Spacey",

    "Cloud Rap - Clean",
    "Cloud Rap - Thick",
    "Cloud Rap - Crisp",
    "Cloud Rap - Spacey",

    "Hard Street - Clean",
    "Hard Street - Thick",
    "Hard Street - Crisp",
    "Hard Street - Spacey",

    "Battle Freestyle - Clean",
    "Battle Freestyle - Thick",
    "Battle Freestyle - Crisp",
    "Battle Freestyle - Spacey",

    "Old School 90s - Clean",
    "Old School 90s - Thick",
    "Old School 90s - Crisp",
    "Old School 90s - Spacey",

    "Jazz Rap - Clean",
    "Jazz Rap - Thick",
    "Jazz Rap - Crisp",
    "Jazz Rap - Spacey",

    "Gangsta Dark - Clean",
    "Gangsta Dark - Thick",
    "Gangsta Dark - Crisp",
    "Gangsta Dark - Spacey",

    "Club Banger - Clean",
    "Club Banger - Thick",
    "Club Banger - Crisp",
    "Club Banger - Spacey",

    "Rage - Clean",
    "Rage - Thick",
    "Rage - Crisp",
    "Rage - Spacey",

    "Lo-Fi - Clean",
    "Lo-Fi - Thick",
    "Lo-Fi - Crisp",
    "Lo-Fi - Spacey",

    "Phonk - Clean",
    "Phonk - Thick",
    "Phonk - Crisp",
    "Phonk - Spacey",

    "Grime - Clean",
    "Grime - Thick",
    "Grime - Crisp",
    "Grime - Spacey",

    "Afro Melodic - Clean",
    "Afro Melodic - Thick",
    "Afro Melodic - Crisp",
    "Afro Melodic - Spacey",

    "Storyteller - Clean",
    "Storyteller - Thick",
    "Storyteller - Crisp",
    "Storyteller - Spacey",

    "Auto-Tune Lead - Clean",
    "Auto-Tune Lead - Thick",
    "Auto-Tune Lead - Crisp",
    "Auto-Tune Lead - Spacey",

    "Hook Stack - Clean",
    "Hook Stack - Thick",
    "Hook Stack - Crisp",
    "Hook Stack - Spacey",

    "Ad-Libs - Clean",
    "Ad-Libs - Thick",
    "Ad-Libs - Crisp",
    "Ad-Libs - Spacey",

    "Doubles - Clean",
    "Doubles - Thick",
    "Doubles - Crisp",
    "Doubles - Spacey",

    "Trap Queen Lead - Clean",
    "Trap Queen Lead - Silky",
    "Trap Queen Lead - Bright",
    "Trap Queen Lead - Airy",

    "Melodic R&B Rap - Clean",
    "Melodic R&B Rap - Silky",
    "Melodic R&B Rap - Bright",
    "Melodic R&B Rap - Airy",

    "Drill - Clean",
    "Drill - Silky",
    "Drill - Bright",
    "Drill - Airy",

    "Boom Bap - Clean",
    "Boom Bap - Silky",
    "Boom Bap - Bright",
    "Boom Bap - Airy",

    "Southern Bounce - Clean",
    "Southern Bounce - Silky",
    "Southern Bounce - Bright",
    "Southern Bounce - Airy",

    "Club Party - Clean",
    "Club Party - Silky",
    "Club Party - Bright",
    "Club Party - Airy",

    "Conscious Spoken - Clean",
    "Conscious Spoken - Silky",
    "Conscious Spoken - Bright",
    "Conscious Spoken - Airy",

    "Soulful Hook - Clean",
    "Soulful Hook - Silky",
    "Soulful Hook - Bright",
    "Soulful Hook - Airy",

    "Sultry Intimate - Clean",
    "Sultry Intimate - Silky",
    "Sultry Intimate - Bright",
    "Sultry Intimate - Airy",

    "Hard Bars - Clean",
    "Hard Bars - Silky",
    "Hard Bars - Bright",
    "Hard Bars - Airy",

    "Pop Rap - Clean",
    "Pop Rap - Silky",
    "Pop Rap - Bright",
    "Pop Rap - Airy",

    "Afro Dancehall - Clean",
    "Afro Dancehall - Silky",
    "Afro Dancehall - Bright",
    "Afro Dancehall - Airy",

    "Emo Alt - Clean",
    "Emo Alt - Silky",
    "Emo Alt - Bright",
    "Emo Alt - Airy",

    "Cloud Dreamy - Clean",
    "Cloud Dreamy - Silky",
    "Cloud Dreamy - Bright",
    "Cloud Dreamy - Airy",

    "Old School - Clean",
    "Old School - Silky",
    "Old School - Bright",
    "Old School - Airy",

    "Fast Flow - Clean",
    "Fast Flow - Silky",
    "Fast Flow - Bright",
    "Fast Flow - Airy",

    "Gritty - Clean",
    "Gritty - Silky",
    "Gritty - Bright",
    "Gritty - Airy",

    "Breathy Whisper - Clean",
    "Breathy Whisper - Silky",
    "Breathy Whisper - Bright",
    "Breathy Whisper - Airy",

    "Lo-Fi - Clean",
    "Lo-Fi - Silky",
    "Lo-Fi - Bright",
    "Lo-Fi - Airy",

    "Hook Stack - Clean",
    "Hook Stack - Silky",
    "Hook Stack - Bright",
    "Hook Stack - Airy",

    "Harmonies - Clean",
    "Harmonies - Silky",
    "Harmonies - Bright",
    "Harmonies - Airy",

    "Ad-Libs - Clean",
    "Ad-Libs - Silky",
    "Ad-Libs - Bright",
    "Ad-Libs - Airy",

    "Doubles - Clean",
    "Doubles - Silky",
    "Doubles - Bright",
    "Doubles - Airy",

    "Auto-Tune Lead - Clean",
    "Auto-Tune Lead - Silky",
    "Auto-Tune Lead - Bright",
    "Auto-Tune Lead - Airy",

    "Live Performance - Clean",
    "Live Performance - Silky",
    "Live Performance - Bright",
    "Live Performance - Airy",

    "FET into Opto - Light",
    "FET into Opto - Medium",
    "FET into Opto - Heavy",
    "FET into Opto - Wet",

    "Fast FET Grab - Light",
    "Fast FET Grab - Medium",
    "Fast FET Grab - Heavy",
    "Fast FET Grab - Wet",

    "NY Parallel Punch - Light",
    "NY Parallel Punch - Medium",
    "NY Parallel Punch - Heavy",
    "NY Parallel Punch - Wet",

    "British Console - Light",
    "British Console - Medium",
    "British Console - Heavy",
    "British Console - Wet",

    "Vintage Console - Light",
    "Vintage Console - Medium",
    "Vintage Console - Heavy",
    "Vintage Console - Wet",

    "Tube EQ Air Lift - Light",
    "Tube EQ Air Lift - Medium",
    "Tube EQ Air Lift - Heavy",
    "Tube EQ Air Lift - Wet",

    "Radio Ready - Light",
    "Radio Ready - Medium",
    "Radio Ready - Heavy",
    "Radio Ready - Wet",

    "Classic Plate - Light",
    "Classic Plate - Medium",
    "Classic Plate - Heavy",
    "Classic Plate - Wet",

    "Slapback - Light",
    "Slapback - Medium",
    "Slapback - Heavy",
    "Slapback - Wet",

    "Echo Throw - Light",
    "Echo Throw - Medium",
    "Echo Throw - Heavy",
    "Echo Throw - Wet",

    "Dotted Eighth Bounce - Light",
    "Dotted Eighth Bounce - Medium",
    "Dotted Eighth Bounce - Heavy",
    "Dotted Eighth Bounce - Wet",

    "Tape Warmth - Light",
    "Tape Warmth - Medium",
    "Tape Warmth - Heavy",
    "Tape Warmth - Wet",

    "Vari-Mu Glue - Light",
    "Vari-Mu Glue - Medium",
    "Vari-Mu Glue - Heavy",
    "Vari-Mu Glue - Wet",

    "Modern Hit - Light",
    "Modern Hit - Medium",
    "Modern Hit - Heavy",
    "Modern Hit - Wet",

    "Big Hook - Light",
    "Big Hook - Medium",
    "Big Hook - Heavy",
    "Big Hook - Wet",

    "Telephone - Light",
    "Telephone - Medium",
    "Telephone - Heavy",
    "Telephone - Wet",

    "Megaphone - Light",
    "Megaphone - Medium",
    "Megaphone - Heavy",
    "Megaphone - Wet",

    "Lo-Fi Tape - Light",
    "Lo-Fi Tape - Medium",
    "Lo-Fi Tape - Heavy",
    "Lo-Fi Tape - Wet",

    "Dark Moody - Light",
    "Dark Moody - Medium",
    "Dark Moody - Heavy",
    "Dark Moody - Wet",

    "Intimate Close-Mic - Light",
    "Intimate Close-Mic - Medium",
    "Intimate Close-Mic - Heavy",
    "Intimate Close-Mic - Wet",

    "Live Room - Light",
    "Live Room - Medium",
    "Live Room - Heavy",
    "Live Room - Wet",

    "Stadium Hall - Light",
    "Stadium Hall - Medium",
    "Stadium Hall - Heavy",
    "Stadium Hall - Wet",

    "Slowed Reverb - Light",
    "Slowed Reverb - Medium",
    "Slowed Reverb - Heavy",
    "Slowed Reverb - Wet",

    "Dry Upfront - Light",
    "Dry Upfront - Medium",
    "Dry Upfront - Heavy",
    "Dry Upfront - Wet",

    "Full Chain Max - Light",
    "Full Chain Max - Medium",
    "Full Chain Max - Heavy",
    "Full Chain Max - Wet",
}};
// Together with the declared size this pins the table at exactly 300 names. An extra name fails to
// compile as an excess initializer, while a short list leaves the tail value-initialized to null,
// so testing the last element alone is enough. A lost comma is caught too, because the two
// neighbouring literals join into one and leave 299. Order is not checked: swapped rows, or one
// removed and another added, still pass. A name is no unique key here: with zero-based indices
// "Drill - Clean" sits at 8 (base 2 times 4) and again at 108 (100 + 2 * 4), so only the index
// tells them apart.
static_assert(eqPresetNames.back() != nullptr);

// Fifty rows per category in category order; five variants per base.
constexpr std::array<const char*, 300> fxPresetNames = {{
    "Hard S - Light",
    "Hard S - Firm",
    "Hard S - Heavy",
    "Hard S - Extreme",
    "Hard S - Max",

    "Whistle S - Light",
    "Whistle S - Firm",
    "Whistle S - Heavy",
    "Whistle S - Extreme",
    "Whistle S - Max",

    "Bright Mic - Light",
    "Bright Mic - Firm",
    "Bright Mic - Heavy",
    "Bright Mic - Extreme",
    "Bright Mic - Max",

    "Proximity Boom - Light",
    "Proximity Boom - Firm",
    "Proximity Boom - Heavy",
    "Proximity Boom - Extreme",
    "Proximity Boom - Max",

    "Boxy Room - Light",
    "Boxy Room - Firm",
    "Boxy Room - Heavy",
    "Boxy Room - Extreme",
    "Boxy Room - Max",

    "Chesty Baritone - Light",
    "Chesty Baritone - Firm",
    "Chesty Baritone - Heavy",
    "Chesty Baritone - Extreme",
    "Chesty Baritone - Max",

    "Bright Soprano - Light",
    "Bright Soprano - Firm",
    "Bright Soprano - Heavy",
    "Bright Soprano - Extreme",
    "Bright Soprano - Max",

    "Spitfire - Light",
    "Spitfire - Firm",
    "Spitfire - Heavy",
    "Spitfire - Extreme",
    "Spitfire - Max",

    "Melodic Silk - Light",
    "Melodic Silk - Firm",
    "Melodic Silk - Heavy",
    "Melodic Silk - Extreme",
    "Melodic Silk - Max",

    "Night Haze - Light",
    "Night Haze - Firm",
    "Night Haze - Heavy",
    "Night Haze - Extreme",
    "Night Haze - Max",

    "Raspy Storyteller - Dry",
    "Raspy Storyteller - Tight",
    "Raspy Storyteller - Classic",
    "Raspy Storyteller - Wide",
    "Raspy Storyteller - Wet",

    "Night Drive - Dry",
    "Night Drive - Tight",
    "Night Drive - Classic",
    "Night Drive - Wide",
    "Night Drive - Wet",

    "Trap Room Squeeze - Dry",
    "Trap Room Squeeze - Tight",
    "Trap Room Squeeze - Classic",
    "Trap Room Squeeze - Wide",
    "Trap Room Squeeze - Wet",

    "Neon Drip - Dry",
    "Neon Drip - Tight",
    "Neon Drip - Classic",
    "Neon Drip - Wide",
    "Neon Drip - Wet",

    "Bronx Bark - Dry",
    "Bronx Bark - Tight",
    "Bronx Bark - Classic",
    "Bronx Bark - Wide",
    "Bronx Bark - Wet",

    "Glide Lead - Dry",
    "Glide Lead - Tight",
    "Glide Lead - Classic",
    "Glide Lead - Wide",
    "Glide Lead - Wet",

    "Half-Time Rage - Dry",
    "Half-Time Rage - Tight",
    "Half-Time Rage - Classic",
    "Half-Time Rage - Wide",
    "Half-Time Rage - Wet",

    "Villain Arc - Dry",
    "Villain Arc - Tight",
    "Villain Arc - Classic",
    "Villain Arc - Wide",
    "Villain Arc - Wet",

    "Uptown Classic - Dry",
    "Uptown Classic - Tight",
    "Uptown Classic - Classic",
    "Uptown Classic - Wide",
    "Uptown Classic - Wet",

    "Double-Track Bars - Dry",
    "Double-Track Bars - Tight",
    "Double-Track Bars - Classic",
    "Double-Track Bars - Wide",
    "Double-Track Bars - Wet",

    "Anthem Hook - Tight",
    "Anthem Hook - Classic",
    "Anthem Hook - Wide",
    "Anthem Hook - Huge",
    "Anthem Hook - Wet",

    "Stack Glue - Tight",
    "Stack Glue - Classic",
    "Stack Glue - Wide",
    "Stack Glue - Huge",
    "Stack Glue - Wet",

    "Ad-Lib Grit - Tight",
    "Ad-Lib Grit - Classic",
    "Ad-Lib Grit - Wide",
    "Ad-Lib Grit - Huge",
    "Ad-Lib Grit - Wet",

    "Ad-Lib Throw - Tight",
    "Ad-Lib Throw - Classic",
    "Ad-Lib Throw - Wide",
    "Ad-Lib Throw - Huge",
    "Ad-Lib Throw - Wet",

    "Harmony Bed - Tight",
    "Harmony Bed - Classic",
    "Harmony Bed - Wide",
    "Harmony Bed - Huge",
    "Harmony Bed - Wet",

    "Melodic Chorus - Tight",
    "Melodic Chorus - Classic",
    "Melodic Chorus - Wide",
    "Melodic Chorus - Huge",
    "Melodic Chorus - Wet",

    "Gang Chant - Tight",
    "Gang Chant - Classic",
    "Gang Chant - Wide",
    "Gang Chant - Huge",
    "Gang Chant - Wet",

    "Call & Response - Tight",
    "Call & Response - Classic",
    "Call & Response - Wide",
    "Call & Response - Huge",
    "Call & Response - Wet",

    "Background Oohs - Tight",
    "Background Oohs - Classic",
    "Background Oohs - Wide",
    "Background Oohs - Huge",
    "Background Oohs - Wet",

    "Vox Throw FX - Tight",
    "Vox Throw FX - Classic",
    "Vox Throw FX - Wide",
    "Vox Throw FX - Huge",
    "Vox Throw FX - Wet",

    "FET Into Opto - Light",
    "FET Into Opto - Medium",
    "FET Into Opto - Heavy",
    "FET Into Opto - Parallel",
    "FET Into Opto - Slam",

    "All Buttons - Light",
    "All Buttons - Medium",
    "All Buttons - Heavy",
    "All Buttons - Parallel",
    "All Buttons - Slam",

    "Rear Parallel - Light",
    "Rear Parallel - Medium",
    "Rear Parallel - Heavy",
    "Rear Parallel - Parallel",
    "Rear Parallel - Slam",

    "Vari-Mu Glue - Light",
    "Vari-Mu Glue - Medium",
    "Vari-Mu Glue - Heavy",
    "Vari-Mu Glue - Parallel",
    "Vari-Mu Glue - Slam",

    "Double Stage - Light",
    "Double Stage - Medium",
    "Double Stage - Heavy",
    "Double Stage - Parallel",
    "Double Stage - Slam",

    "Tube Leveler - Light",
    "Tube Leveler - Medium",
    "Tube Leveler - Heavy",
    "Tube Leveler - Parallel",
    "Tube Leveler - Slam",

    "Auto Rider - Light",
    "Auto Rider - Medium",
    "Auto Rider - Heavy",
    "Auto Rider - Parallel",
    "Auto Rider - Slam",

    "Peak Bark - Light",
    "Peak Bark - Medium",
    "Peak Bark - Heavy",
    "Peak Bark - Parallel",
    "Peak Bark - Slam",

    "Gentle Touch - Light",
    "Gentle Touch - Medium",
    "Gentle Touch - Heavy",
    "Gentle Touch - Parallel",
    "Gentle Touch - Slam",

    "Radio Squash - Light",
    "Radio Squash - Medium",
    "Radio Squash - Heavy",
    "Radio Squash - Parallel",
    "Radio Squash - Slam",

    "Vintage Plate - Short",
    "Vintage Plate - Medium",
    "Vintage Plate - Long",
    "Vintage Plate - Ducked",
    "Vintage Plate - Drenched",

    "Filtered Plate - Short",
    "Filtered Plate - Medium",
    "Filtered Plate - Long",
    "Filtered Plate - Ducked",
    "Filtered Plate - Drenched",

    "Medium Room - Short",
    "Medium Room - Medium",
    "Medium Room - Long",
    "Medium Room - Ducked",
    "Medium Room - Drenched",

    "Quarter Throw - Short",
    "Quarter Throw - Medium",
    "Quarter Throw - Long",
    "Quarter Throw - Ducked",
    "Quarter Throw - Drenched",

    "Dotted Bounce - Short",
    "Dotted Bounce - Medium",
    "Dotted Bounce - Long",
    "Dotted Bounce - Ducked",
    "Dotted Bounce - Drenched",

    "Half-Note Hall - Short",
    "Half-Note Hall - Medium",
    "Half-Note Hall - Long",
    "Half-Note Hall - Ducked",
    "Half-Note Hall - Drenched",

    "Ducked Wash - Short",
    "Ducked Wash - Medium",
    "Ducked Wash - Long",
    "Ducked Wash - Ducked",
    "Ducked Wash - Drenched",

    "Tape Slap - Short",
    "Tape Slap - Medium",
    "Tape Slap - Long",
    "Tape Slap - Ducked",
    "Tape Slap - Drenched",

    "Ensemble Hall - Short",
    "Ensemble Hall - Medium",
    "Ensemble Hall - Long",
    "Ensemble Hall - Ducked",
    "Ensemble Hall - Drenched",

    "Chamber Glue - Short",
    "Chamber Glue - Medium",
    "Chamber Glue - Long",
    "Chamber Glue - Ducked",
    "Chamber Glue - Drenched",

    "Tape Glue - Subtle",
    "Tape Glue - Medium",
    "Tape Glue - Driven",
    "Tape Glue - Crushed",
    "Tape Glue - Vintage",

    "Tube Warmth - Subtle",
    "Tube Warmth - Medium",
    "Tube Warmth - Driven",
    "Tube Warmth - Crushed",
    "Tube Warmth - Vintage",

    "Grit Drive - Subtle",
    "Grit Drive - Medium",
    "Grit Drive - Driven",
    "Grit Drive - Crushed",
    "Grit Drive - Vintage",

    "Bite & Presence - Subtle",
    "Bite & Presence - Medium",
    "Bite & Presence - Driven",
    "Bite & Presence - Crushed",
    "Bite & Presence - Vintage",

    "Amp Crunch - Subtle",
    "Amp Crunch - Medium",
    "Amp Crunch - Driven",
    "Amp Crunch - Crushed",
    "Amp Crunch - Vintage",

    "Bad Speaker - Subtle",
    "Bad Speaker - Medium",
    "Bad Speaker - Driven",
    "Bad Speaker - Crushed",
    "Bad Speaker - Vintage",

    "Voice Note - Subtle",
    "Voice Note - Medium",
    "Voice Note - Driven",
    "Voice Note - Crushed",
    "Voice Note - Vintage",

    "Air Shine - Subtle",
    "Air Shine - Medium",
    "Air Shine - Driven",
    "Air Shine - Crushed",
    "Air Shine - Vintage",

    "Console Drive - Subtle",
    "Console Drive - Medium",
    "Console Drive - Driven",
    "Console Drive - Crushed",
    "Console Drive - Vintage",

    "Shimmer Comp - Subtle",
    "Shimmer Comp - Medium",
    "Shimmer Comp - Driven",
    "Shimmer Comp - Crushed",
    "Shimmer Comp - Vintage",
}};
// The same null test on the last slot fails the build if fewer than 300 names remain. A zero-based
// index splits as 50 * category + 5 * base + variant: "Quarter Throw - Ducked" is 50 * 4 + 5 * 3 +
// 3 = 218. The variant words change with the category, so a suffix does not give a fixed offset:
// "Tight" is variant 1 at rows 50 to 99 but variant 0 at rows 100 to 149. Inserting a name in the
// middle and dropping one at the end passes this check, yet moves every later name to a different
// index and breaks the grouping by five.
static_assert(fxPresetNames.back() != nullptr);

// Thirty rows per category in category order; "Light", "Mid", "Heavy" per base.
constexpr std::array<const char*, 300> compPresetNames = {{
    "Trap Lead Tight - Light",
    "Trap Lead Tight - Mid",
    "Trap Lead Tight - Heavy",

    "Boom Bap Punch - Light",
    "Boom Bap Punch - Mid",
    "Boom Bap Punch - Heavy",

    "Tube Opto Lead - Light",
    "Tube Opto Lead - Mid",
    "Tube Opto Lead - Heavy",

    "Melodic Trap Smooth - Light",
    "Melodic Trap Smooth - Mid",
    "Melodic Trap Smooth - Heavy",

    "Drill Aggressive - Light",
    "Drill Aggressive - Mid",
    "Drill Aggressive - Heavy",

    "Conscious Natural - Light",
    "Conscious Natural - Mid",
    "Conscious Natural - Heavy",

    "West Coast Glue - Light",
    "West Coast Glue - Mid",
    "West Coast Glue - Heavy",

    "Radio Rap Loud - Light",
    "Radio Rap Loud - Mid",
    "Radio Rap Loud - Heavy",

    "Double-Time Catch - Light",
    "Double-Time Catch - Mid",
    "Double-Time Catch - Heavy",

    "Storyteller Warm - Light",
    "Storyteller Warm - Mid",
    "Storyteller Warm - Heavy",

    "Ad-lib Smash - Light",
    "Ad-lib Smash - Mid",
    "Ad-lib Smash - Heavy",

    "Ad-lib Tight - Light",
    "Ad-lib Tight - Mid",
    "Ad-lib Tight - Heavy",

    "Double Tuck - Light",
    "Double Tuck - Mid",
    "Double Tuck - Heavy",

    "Stack Leveler - Light",
    "Stack Leveler - Mid",
    "Stack Leveler - Heavy",

    "Hook Wall - Light",
    "Hook Wall - Mid",
    "Hook Wall - Heavy",

    "Gang Shout Clamp - Light",
    "Gang Shout Clamp - Mid",
    "Gang Shout Clamp - Heavy",

    "Whisper Layer Lift - Light",
    "Whisper Layer Lift - Mid",
    "Whisper Layer Lift - Heavy",

    "Hype Bark - Light",
    "Hype Bark - Mid",
    "Hype Bark - Heavy",

    "Backing Pad Soft - Light",
    "Backing Pad Soft - Mid",
    "Backing Pad Soft - Heavy",

    "Call-Out Slap - Light",
    "Call-Out Slap - Mid",
    "Call-Out Slap - Heavy",

    "R&B Silk Opto - Light",
    "R&B Silk Opto - Mid",
    "R&B Silk Opto - Heavy",

    "Pop Lead Polished - Light",
    "Pop Lead Polished - Mid",
    "Pop Lead Polished - Heavy",

    "Ballad Breath - Light",
    "Ballad Breath - Mid",
    "Ballad Breath - Heavy",

    "Belter Control - Light",
    "Belter Control - Mid",
    "Belter Control - Heavy",

    "Falsetto Hold - Light",
    "Falsetto Hold - Mid",
    "Falsetto Hold - Heavy",

    "Soul Vintage - Light",
    "Soul Vintage - Mid",
    "Soul Vintage - Heavy",

    "Top-Line Forward - Light",
    "Top-Line Forward - Mid",
    "Top-Line Forward - Heavy",

    "Airy Pop Gentle - Light",
    "Airy Pop Gentle - Mid",
    "Airy Pop Gentle - Heavy",

    "Gospel Dynamics - Light",
    "Gospel Dynamics - Mid",
    "Gospel Dynamics - Heavy",

    "Tuned Vocal Level - Light",
    "Tuned Vocal Level - Mid",
    "Tuned Vocal Level - Heavy",

    "76 Dr Pepper - Light",
    "76 Dr Pepper - Mid",
    "76 Dr Pepper - Heavy",

    "76 Slow In Fast Out - Light",
    "76 Slow In Fast Out - Mid",
    "76 Slow In Fast Out - Heavy",

    "76 Peak Stop 12 - Light",
    "76 Peak Stop 12 - Mid",
    "76 Peak Stop 12 - Heavy",

    "76 All Buttons - Light",
    "76 All Buttons - Mid",
    "76 All Buttons - Heavy",

    "76 All Buttons Mix - Light",
    "76 All Buttons Mix - Mid",
    "76 All Buttons Mix - Heavy",

    "76 Rock Vocal 8 - Light",
    "76 Rock Vocal 8 - Mid",
    "76 Rock Vocal 8 - Heavy",

    "76 Gentle 4 - Light",
    "76 Gentle 4 - Mid",
    "76 Gentle 4 - Heavy",

    "76 Blue Stripe Grit - Light",
    "76 Blue Stripe Grit - Mid",
    "76 Blue Stripe Grit - Heavy",

    "76 Fastest Catch - Light",
    "76 Fastest Catch - Mid",
    "76 Fastest Catch - Heavy",

    "76 Slow Release Ride - Light",
    "76 Slow Release Ride - Mid",
    "76 Slow Release Ride - Heavy",

    "2A Compress - Light",
    "2A Compress - Mid",
    "2A Compress - Heavy",

    "2A Limit - Light",
    "2A Limit - Mid",
    "2A Limit - Heavy",

    "2A Heavy Leveling - Light",
    "2A Heavy Leveling - Mid",
    "2A Heavy Leveling - Heavy",

    "3A Solid Fast - Light",
    "3A Solid Fast - Mid",
    "3A Solid Fast - Heavy",

    "1B Fixed - Light",
    "1B Fixed - Mid",
    "1B Fixed - Heavy",

    "1B Fix-Man Vocal - Light",
    "1B Fix-Man Vocal - Mid",
    "1B Fix-Man Vocal - Heavy",

    "1B Slow Leveler - Light",
    "1B Slow Leveler - Mid",
    "1B Slow Leveler - Heavy",

    "Channel Tube Opto - Light",
    "Channel Tube Opto - Mid",
    "Channel Tube Opto - Heavy",

    "Tube Leveling Amp - Light",
    "Tube Leveling Amp - Mid",
    "Tube Leveling Amp - Heavy",

    "Opto Limit Hard - Light",
    "Opto Limit Hard - Mid",
    "Opto Limit Hard - Heavy",

    "160 Hard Knee 4 - Light",
    "160 Hard Knee 4 - Mid",
    "160 Hard Knee 4 - Heavy",

    "160 Thump 8 - Light",
    "160 Thump 8 - Mid",
    "160 Thump 8 - Heavy",

    "165 Over-Easy - Light",
    "165 Over-Easy - Mid",
    "165 Over-Easy - Heavy",

    "Channel Slow Attack - Light",
    "Channel Slow Attack - Mid",
    "Channel Slow Attack - Heavy",

    "Channel Fast Attack - Light",
    "Channel Fast Attack - Mid",
    "Channel Fast Attack - Heavy",

    "Bus 4 Auto - Light",
    "Bus 4 Auto - Mid",
    "Bus 4 Auto - Heavy",

    "Bus 2 Slow - Light",
    "Bus 2 Slow - Mid",
    "Bus 2 Slow - Heavy",

    "Bus 10 Grab - Light",
    "Bus 10 Grab - Mid",
    "Bus 10 Grab - Heavy",

    "Thrust Punch - Light",
    "Thrust Punch - Mid",
    "Thrust Punch - Heavy",

    "Diode Vocal - Light",
    "Diode Vocal - Mid",
    "Diode Vocal - Heavy",

    "660 Time 1 - Light",
    "660 Time 1 - Mid",
    "660 Time 1 - Heavy",

    "660 Time 2 - Light",
    "660 Time 2 - Mid",
    "660 Time 2 - Heavy",

    "660 Time 3 - Light",
    "660 Time 3 - Mid",
    "660 Time 3 - Heavy",

    "660 Time 4 Slow - Light",
    "660 Time 4 Slow - Mid",
    "660 Time 4 Slow - Heavy",

    "660 Time 5 Auto - Light",
    "660 Time 5 Auto - Mid",
    "660 Time 5 Auto - Heavy",

    "Mu Compress Gentle - Light",
    "Mu Compress Gentle - Mid",
    "Mu Compress Gentle - Heavy",

    "Mu Limit - Light",
    "Mu Limit - Mid",
    "Mu Limit - Heavy",

    "Leveler Single - Light",
    "Leveler Single - Mid",
    "Leveler Single - Heavy",

    "Leveler Triple - Light",
    "Leveler Triple - Mid",
    "Leveler Triple - Heavy",

    "Tube Thick Blend - Light",
    "Tube Thick Blend - Mid",
    "Tube Thick Blend - Heavy",

    "EL 6 Vocal - Light",
    "EL 6 Vocal - Mid",
    "EL 6 Vocal - Heavy",

    "EL 10 Opto - Light",
    "EL 10 Opto - Mid",
    "EL 10 Opto - Heavy",

    "EL 4 Warm - Light",
    "EL 4 Warm - Mid",
    "EL 4 Warm - Heavy",

    "EL 2 Glue - Light",
    "EL 2 Glue - Mid",
    "EL 2 Glue - Heavy",

    "EL 3 Lead - Light",
    "EL 3 Lead - Mid",
    "EL 3 Lead - Heavy",

    "EL Nuke - Light",
    "EL Nuke - Mid",
    "EL Nuke - Heavy",

    "EL 20 Limit - Light",
    "EL 20 Limit - Mid",
    "EL 20 Limit - Heavy",

    "EL 1:1 Color - Light",
    "EL 1:1 Color - Mid",
    "EL 1:1 Color - Heavy",

    "EL British Mode - Light",
    "EL British Mode - Mid",
    "EL British Mode - Heavy",

    "EL Fast Rap - Light",
    "EL Fast Rap - Mid",
    "EL Fast Rap - Heavy",

    "NY Crush 30 - Light",
    "NY Crush 30 - Mid",
    "NY Crush 30 - Heavy",

    "NY Crush 50 - Light",
    "NY Crush 50 - Mid",
    "NY Crush 50 - Heavy",

    "Opto Under - Light",
    "Opto Under - Mid",
    "Opto Under - Heavy",

    "Upward Lift - Light",
    "Upward Lift - Mid",
    "Upward Lift - Heavy",

    "Tube Fatten - Light",
    "Tube Fatten - Mid",
    "Tube Fatten - Heavy",

    "Grit Blend - Light",
    "Grit Blend - Mid",
    "Grit Blend - Heavy",

    "Body Parallel - Light",
    "Body Parallel - Mid",
    "Body Parallel - Heavy",

    "Air Parallel - Light",
    "Air Parallel - Mid",
    "Air Parallel - Heavy",

    "Glue Half - Light",
    "Glue Half - Mid",
    "Glue Half - Heavy",

    "Smash And Tuck - Light",
    "Smash And Tuck - Mid",
    "Smash And Tuck - Heavy",

    "Peak Catcher - Light",
    "Peak Catcher - Mid",
    "Peak Catcher - Heavy",

    "Gentle Leveler - Light",
    "Gentle Leveler - Mid",
    "Gentle Leveler - Heavy",

    "Harsh Tamer - Light",
    "Harsh Tamer - Mid",
    "Harsh Tamer - Heavy",

    "Boom Blind - Light",
    "Boom Blind - Mid",
    "Boom Blind - Heavy",

    "Podcast Voice - Light",
    "Podcast Voice - Mid",
    "Podcast Voice - Heavy",

    "Broadcast Wall - Light",
    "Broadcast Wall - Mid",
    "Broadcast Wall - Heavy",

    "Whisper To Shout - Light",
    "Whisper To Shout - Mid",
    "Whisper To Shout - Heavy",

    "Tracking Safe - Light",
    "Tracking Safe - Mid",
    "Tracking Safe - Heavy",

    "Limiter Style - Light",
    "Limiter Style - Mid",
    "Limiter Style - Heavy",

    "SM7B Even Out - Light",
    "SM7B Even Out - Mid",
    "SM7B Even Out - Heavy",
}};
// Here the full 300 come from ten categories of ten bases with three variants, so a zero-based
// index is 30 * category + 3 * base + variant. "2A Limit - Heavy" is 30 * 4 + 3 * 1 + 2 = 125, and
// the last name, "SM7B Even Out - Heavy", is 30 * 9 + 3 * 9 + 2 = 299, the slot tested here. The
// test runs at compile time and costs nothing at run time. It proves the count and not the
// grouping, so replace a name in its own slot and keep the three variants of a base together, or
// the arithmetic above points at the wrong row.
static_assert(compPresetNames.back() != nullptr);

}  // namespace qm
