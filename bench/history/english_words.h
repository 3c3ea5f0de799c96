// Common English words, most frequent first (function words, then everyday and office vocabulary), for
// text that searches like dictated speech: which letters words start with, how many share a prefix.
#pragma once

#include <cstddef>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace murmelo::bench {

// Turns one block of text into a ranked word list in which a word's position is its frequency
// rank. The text is split at white space, repeats are dropped, and forms made by adding endings go
// behind the base words. history_bench.cpp draws its sentences from the result with a fixed seed,
// so adding, removing or moving a word changes the rows it generates, and timings from before and
// after no longer describe the same data. It also searches for prefixes of "through" and
// "meeting", both of which are listed here.
inline constexpr char kCommonEnglishWords[] = R"(
the of and to a in is it you that he was for on are with as i his they be at one have this from or had
by not word but what some we can out other were all there when up use your how said an each she which do
their time if will way about many then them write would like so these her long make thing see him two
has look more day could go come did number sound no most people my over know water than call first who
may down side been now find any new work part take get place made live where after back little only
round man year came show every good me give our under name very through just form sentence great think
say help low line differ turn cause much mean before move right boy old too same tell does set three
want air well also play small end put home read hand port large spell add even land here must big high
such follow act why ask men change went light kind off need house picture try us again animal point
mother world near build self earth father head stand own page should country found answer school grow
study still learn plant cover food sun four between state keep eye never last let thought city tree
cross farm hard start might story saw far sea draw left late run while press close night real life few
north open seem together next white children begin got walk example ease paper group always music those
both mark often letter until mile river car feet care second book carry took science eat room friend
began idea fish mountain stop once base hear horse cut sure watch color face wood main enough plain girl
usual young ready above ever red list though feel talk bird soon body dog family direct pose leave song
measure door product black short numeral class wind question happen complete ship area half rock order
fire south problem piece told knew pass since top whole king space heard best hour better true during
hundred five remember step early hold west ground interest reach fast verb sing listen six table travel
less morning ten simple several vowel toward war lay against pattern slow center love person money serve
appear road map rain rule govern pull cold notice voice unit power town fine certain fly fall lead cry
dark machine note wait plan figure star box noun field rest correct able pound done beauty drive stood
contain front teach week final gave green quick develop ocean warm free minute strong special mind
behind clear tail produce fact street inch multiply nothing course stay wheel full force blue object
decide surface deep moon island foot system busy test record boat common gold possible plane stead dry
wonder laugh thousand ago ran check game shape equate miss brought heat snow tire bring yes distant fill
east paint language among grand ball yet wave drop heart present heavy dance engine position arm wide
sail material size vary settle speak weight general ice matter circle pair include divide syllable felt
perhaps pick sudden count square reason length represent art subject region energy hunt probable bed
brother egg ride cell believe fraction forest sit race window store summer train sleep prove lone
exercise wall catch mount wish sky board joy winter sat written wild instrument kept glass grass cow job
edge sign visit past soft fun bright gas weather month million bear finish happy hope flower clothe
strange gone jump baby eight village meet root buy raise solve metal whether push seven paragraph third
shall held hair describe cook floor either result burn hill safe cat century consider type law bit coast
copy phrase silent tall sand soil roll temperature finger industry value fight lie beat excite natural
view sense ear else quite broke case middle kill son lake moment scale loud spring observe child
straight consonant nation dictionary milk speed method organ pay age section dress cloud surprise quiet
stone tiny climb cool design poor lot experiment bottom key iron single stick flat twenty skin smile
crease hole trade melody trip office receive row mouth exact symbol die least trouble shout except wrote
seed tone join suggest clean break lady yard rise bad blow oil blood touch grew cent mix team wire cost
lost brown wear garden equal sent choose fell fit flow fair bank collect save control decimal gentle
woman captain practice separate difficult doctor please protect noon whose locate ring character insect
caught period indicate radio spoke atom human history effect electric expect crop modern element hit
student corner party supply bone rail imagine provide agree thus capital chair danger fruit rich thick
soldier process operate guess necessary sharp wing create neighbor wash bat rather crowd corn compare
poem string bell depend meat rub tube famous dollar stream fear sight thin triangle planet hurry chief
colony clock mine tie enter major fresh search send yellow gun allow print dead spot desert suit current
lift rose continue block chart hat sell success company subtract event particular deal swim term
opposite wife shoe shoulder spread arrange camp invent cotton born determine quart nine truck noise
level chance gather shop stretch throw shine property column molecule select wrong gray repeat require
broad prepare salt nose plural anger claim continent oxygen sugar death pretty skill women season
solution magnet silver thank branch match suffix especially fig afraid huge sister steel discuss forward
similar guide experience score apple bought led pitch coat mass card band rope slip win dream evening
condition feed tool total basic smell valley nor double seat arrive master track parent shore division
sheet substance favor connect post spend chord fat glad original share station dad bread charge proper
bar offer segment slave duck instant market degree populate chick dear enemy reply drink occur support
speech nature range steam motion path liquid log meant quotient teeth shell neck email meeting project
report schedule update review send client budget deadline team manager customer feature issue ticket
release version server database file folder message reminder calendar invoice payment contract proposal
draft document slide presentation agenda task priority status feedback request approval question answer
thanks regards sorry maybe tomorrow today yesterday monday tuesday wednesday thursday friday weekend
morning afternoon lunch dinner coffee phone call video link password account login website browser app
code bug fix test build deploy branch merge commit review pull push config setting option button screen
window keyboard mouse printer network internet wifi cable battery charger laptop computer software
hardware system error warning problem solution idea plan goal result data chart table number percent
total average price cost sale order delivery address street city country office home family kids school
class homework teacher doctor appointment hospital medicine health exercise gym walk run bike car bus
train flight hotel trip vacation holiday birthday party gift dinner restaurant recipe grocery shopping
list milk bread eggs cheese chicken rice pasta salad fruit vegetable
)";

// The words above in rank order, each once, followed by the inflected forms of all but the hundred most
// common ("-s", "-ing", "-ed"), ranked after every base word: about four thousand words.
inline std::vector<std::string> english_vocabulary() {
  // The index is the rank that EnglishLikeText turns into a weight: "the" at index 0 gets 1 / 1.5,
  // about 0.67, and "find" at index 99 gets 1 / 100.5, about 0.01. Entries are only appended, so a
  // word's rank stays fixed once it is in.
  std::vector<std::string> words;
  // Answers whether a word is already in the list. It sorts alphabetically and so cannot replace
  // the vector, which keeps the rank. Both loops share it, so an ending that produces a listed
  // word is noticed too.
  std::set<std::string> seen;
  std::istringstream in(kCommonEnglishWords);
  // Extraction skips the newline after the opening parenthesis and treats line breaks like spaces,
  // so the layout of the block has no effect. It yields at least one character each time, which
  // word.back() below relies on.
  for (std::string word; in >> word;) {
    // The second member is true only when the word was new, so a repeated word keeps the rank of
    // its first place: "list" stands after "red" and again before "milk", and the later one is
    // ignored.
    if (seen.insert(word).second) words.push_back(word);
  }
  // Taken before any form is added. With words.size() as the loop's bound, the forms would get
  // endings of their own, "works" giving "workss", and the loop would keep feeding itself.
  const std::size_t base = words.size();
  // Index 100 is "any", the first word to get endings. With a hundred base words or fewer the loop
  // does nothing.
  for (std::size_t i = 100; i < base; ++i) {
    const std::string word = words[i];  // a copy: the pushes below may move the list
    // A final "e" is dropped for "-ing" and "-ed" but kept for "-s": "take" gives "takes",
    // "taking" and "taked". No other spelling rule is applied, so "run" gives "runing". The forms
    // need not be real words; what counts for a prefix search is that they begin like their base
    // word.
    const std::string stem = word.back() == 'e' ? word.substr(0, word.size() - 1) : word;
    // The braces make an array of three strings that lives until the loop ends. Their order is
    // also their order of rank, so "works" comes before "working" and "worked".
    for (const std::string& form : {word + "s", stem + "ing", stem + "ed"}) {
      // A form can match a base word or an earlier form. "meet" would give "meeting", which is
      // listed already and keeps its better rank; "plane" adds only "planes", because "plan"
      // stands earlier and has already given "planing" and "planed".
      if (seen.insert(form).second) words.push_back(form);
    }
  }
  // The list is built anew on each call, so a caller that draws from it many times keeps the
  // returned vector, as EnglishLikeText does.
  return words;
}

}  // namespace murmelo::bench
