// Rule words, the rule query, the layer's own registry values (connection state, priority sequence,
// default mode, manufacturer fixes, adapter options, detailed-timing overrides), the BCD mode form,
// multi-part values and value names.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "dal_display.h"
#include "dal_modes.h"
#include "dal_private.h"
#include "dal_seams.h"

namespace {

// Turns registry values into the settings that the display layer keeps in its DAL_INSTANCE, and
// writes a few of them back. Reads of fixed size go through bDALReadExact, which accepts a value
// of exactly the expected length, and longer data is joined from numbered parts. The rule tables
// drive both the loading of the rule words and the numbered rule query, so the two share one row
// order. The rule words must be loaded before the default mode or a timing override is asked for,
// since both consult them. Displays and controllers must be registered before the connection
// state, the default mode and the adapter options are worked out.
struct RuleRow {
  // Serves both as the registry value name that is looked up and as the name returned by the rule
  // query.
  PCSTR name;
  // The bit this rule owns in its word. It must be unique within the table, or two registry values
  // would drive the same bit.
  ULONG mask;
  // Used only when the registry holds no four-byte value under the name; 1 switches the rule on.
  ULONG def;
};

// Row order is part of the query's interface: rule numbers count rows, not bits, so sorting these
// by mask would renumber them. A new row at the end of this table also shifts the number of every
// rule in the later tables.
constexpr RuleRow kWord0[] = {
    {"DALRULE_NOTVANDLCDONCRTC", 0x00000001, 0},
    {"DALRULE_SELECTION_SCHEME", 0x00000004, 0},
    {"DALRULE_DISPLAYSRESTRICTMODES", 0x00000008, 0},
    {"DALRULE_RESTRICTUNKNOWNMONITOR", 0x00000010, 0},
    {"DALRULE_DDCOVERRIDESPNP", 0x00000020, 0},
    {"DALRULE_NOFORCEBOOT", 0x00000040, 0},
    {"DALRULE_RESTRICT8BPPON2NDDRV", 0x00000080, 0},
    {"DALRULE_DISABLEHTIME", 0x00000100, 0},
    {"DALRULE_DISABLEBANDWIDTH", 0x00000200, 0},
    {"DALRULE_DEFAULTSONPRIMARYONLY", 0x00000800, 0},
    {"DALRULE_USELASTSELECTEDSCHEME", 0x00000400, 0},
    {"DALRULE_RESTRICTNONDDCCRTTO640x480", 0x00001000, 0},
    {"DALRULE_ALLOWLOWRESAT60FORDDCCRT", 0x00002000, 0},
    {"DALRULE_DISABLECWDDEDETECTION", 0x00040000, 0},
    {"DALRULE_USEENABLEDATBOOTSCHEME", 0x00004000, 0},
    {"DALRULE_GETVGAEXPANSIONATBOOT", 0x00008000, 0},
    {"DALRULE_SETCRTOVERLCDASDEFAULT", 0x00010000, 0},
    {"DALRULE_NOCRTANDLCDONSAMECONTROLLER", 0x00020000, 0},
    {"DALRULE_USECMOSDISPLAYSETTINGS", 0x00080000, 0},
    {"DALRULE_NOTVANDCRTONSAMECONTROLLER", 0x00100000, 0},
    {"DALRULE_RESTRICTDISPLAYSBASEDONPANELRES", 0x00200000, 1},
    {"DALRULE_MOBILEFEATURES", 0x00800000, 0},
    {"DALRULE_DONTSHAREMODETABLE", 0x00400000, 0},
    {"DALRULE_READDETAILEDTIMINGPERMODE", 0x01000000, 0},
    {"DALRULE_SETLCDASDEFAULTDEVICE", 0x02000000, 0},
    {"DALRULE_DISABLEMONITORRANGELIMIT", 0x04000000, 0},
    {"DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY", 0x08000000, 0},
    {"DALRULE_DISABLEDYNAMICOBJECTMAPUPDATE", 0x10000000, 0},
    {"DALRULE_RESEXACTMATCHINEDID", 0x20000000, 0},
    {"DALRULE_SETNONDDCCRTPREFERREDMODE800x600", 0x40000000, 0},
    {"DALRULE_ONEDISPLAYBOOTDEFAULT", 0x80000000, 0},
};

// A bit without a row here, such as 0x00000008, cannot be set from the registry and stays 0 after
// loading.
constexpr RuleRow kWord1[] = {
    {"DALRULE_CRTSUPPORTSALLMODES", 0x00000001, 0},
    {"DALRULE_LCDSUPPORTSALLMODES", 0x00000004, 0},
    {"DALRULE_DFPSUPPORTSALLMODES", 0x00000002, 0},
    {"DALRULE_DISABLESIZEADJUSTMENT", 0x00000010, 0},
    {"DALRULE_DISABLEPOSITIONADJUSTMENT", 0x00000020, 0},
    {"DALRULE_DISABLECRTPOSADJUSTIFTVACTIVE", 0x00000040, 0},
    {"DALRULE_GETDEFAULTTVFORMATATBOOT", 0x00000080, 0},
    {"DALRULE_ADDNATIVEMODESTOMODETABLE", 0x00000100, 0},
    {"DALRULE_NOMODECHANGEWITHOVERLAY", 0x00000200, 0},
    {"DALRULE_DDC1SUPPORT", 0x00000400, 0},
    {"DALRULE_ENABLEDALRESUMESUPPORT", 0x00000800, 0},
    {"DALRULE_ENABLEDDC2CWRITEI2CLINE", 0x00001000, 0},
    {"DALRULE_DISPLAYLIMITSOSMONITORINFO", 0x00002000, 0},
    {"DALRULE_DISPLAYSRESTRICTMODESLOWEST", 0x00004000, 0},
    {"DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP", 0x00008000, 0},
    {"DALRULE_ALLOWNONDDCCRTALLMODESUPTO1600x1200", 0x00010000, 0},
    {"DALRULE_DYNAMICBWMODEENUM", 0x00020000, 0},
    {"DALRULE_DONOTLOWERVIEW", 0x00040000, 0},
    {"DALRULE_DISABLEQUELLARFEATURE", 0x00080000, 0},
    {"DALRULE_QUELLAROPTIONENABLEDBYDEFAULT", 0x00100000, 0},
    {"DALRULE_SETDEFAULTMODETO32BPP", 0x00200000, 0},
    {"DALRULE_NOCVANDTVACTIVESIMULTANEOUSLY", 0x04000000, 1},
    {"DALRULE_ANALOGDDCDISPLAYSUPPORTALLREFRESHRATE", 0x00400000, 0},
    {"DALRULE_GetLCDFakeEDID", 0x01000000, 0},
    {"DALRULE_NOCRTTVANDDVIACTIVESIMULTANEOUSLY", 0x10000000, 0},
    {"DALRULE_ENABLEDALFSDOSTOWINDOWSSELECTION", 0x20000000, 0},
    {"DALRULE_GetTVFakeEDID", 0x02000000, 0},
    {"DALRULE_EnableLog", 0x08000000, 0},
    {"DALRULE_DISABLEDISPLAYSWITCHINGIFOVERLAYALLOCATED", 0x40000000, 0},
    {"DALRULE_DISABLEDISPLAYSWITCHINGIFDDEXCLUSIVEMODE", 0x80000000, 0},
};

// Rows are deliberately independent of bit order: the first one owns 0x00000010, and 0x00000001
// comes fourth.
constexpr RuleRow kWord2[] = {
    {"DALRULE_DONOTVALIDATESVGAMODEWITH1400PANEL", 0x00000010, 0},
    {"DALRULE_DONOTUSEEDIDMAXPIXCLK", 0x00000020, 0},
    {"DALRULE_DONOTREPORTCUSTOMREFRESHRATE", 0x00000040, 0},
    {"DALRULE_DONOTPERFORMDISPLAYDETECTION", 0x00000001, 0},
    {"DALRULE_BOOTUPWITHLCDALWAYSONCRTC1", 0x00000002, 0},
    {"DALRULE_ForceLCDOnPrimaryInExtDesktop", 0x00000080, 0},
    {"DALRULE_QUELLARFORCEREFRESHSCREEN", 0x00000004, 0},
    {"DALRULE_BANDWIDTHMODEENUM", 0x00000100, 0},
    {"DALRULE_NOEDIDTOOS", 0x00000008, 0},
    {"DALRULE_ENUMDISPLAYSRESTRICTMODES", 0x00000200, 0},
    {"DALRULE_MATCHEDIDSBEFOREUSINGOSMONITORINFO", 0x00000400, 0},
    {"DALRULE_QUELLARDISREGARDDISPLAY", 0x00000800, 0},
    {"DALRULE_DFPRESTRICTNONSTANDARDMODE", 0x00001000, 0},
    {"DALRULE_SETCVASDEFAULTDEVICE", 0x00002000, 0},
    {"DALRULE_LCDSHOWRESOLUTIONCHANGEMESSAGE", 0x00004000, 0},
    {"DALRULE_USEFSDOSDISPLAYSELECTION", 0x00008000, 0},
    {"DALRULE_RESTRICTCRTANALOGDETECTIONONEDIDMISMATCH", 0x00010000, 0},
    {"DALRULE_RESTRICT2ACTIVEDISPLAYS", 0x00020000, 0},
    {"DALRULE_NOCRTANDDFPONSAMECONTROLLER", 0x00040000, 0},
    {"DALRULE_REGISTRYACCESS", 0x00080000, 0},
    {"DALRULE_QUELLARSUSPENDSUPPORT", 0x00100000, 1},
    {"DALRULE_DISABLEPSEUDOLARGEDESKTOP", 0x00200000, 0},
    {"DALRULE_DFPSHOWRESOLUTIONCHANGEMESSAGE", 0x00400000, 0},
    {"DALRULE_ENABLEDRIVERMODEPRUNNING", 0x01000000, 0},
    {"DALRULE_GetCvFakeEDID", 0x02000000, 0},
    {"DALRULE_RESTRICTVESAMODEWHENNOEDIDSUPPORT", 0x04000000, 0},
    {"DALRULE_QUELLAROPTIONCOLORDEPTHREDUCTION", 0x08000000, 0},
    {"DALRULE_RESTRICTALL8BPPMODES", 0x10000000, 0},
    {"DALRULE_SENDCONTROLLERCONFIGCHANGEMESSAGE", 0x20000000, 0},
    {"DALRULE_DISABLEQUELLARPROPERTYPAGE", 0x40000000, 0},
    {"DALRULE_DYNAMICFIXEDDISPLAYMODEREPORTING", 0x80000000, 0},
};

// Several rows default to 1, so on a machine with no stored values this word is not 0 after
// loading.
constexpr RuleRow kWord3[] = {
    {"DALRULE_SETEXTTMDSONPRIMARYCONTROLLER", 0x00000001, 0},
    {"DALRULE_ADAPTERBANDWIDTHMODEENUM", 0x00000002, 0},
    {"DALRULE_LIMITTMDSMODES", 0x00000004, 0},
    {"DALRULE_RESTRICT640x480MODE", 0x00000008, 0},
    {"DALRULE_USEOLDQUELLARINTERFACE", 0x00000010, 0},
    {"DALRULE_ENABLESHOWACSLIDER", 0x00000020, 1},
    {"DALRULE_ENABLESHOWDCSLIDER", 0x00000040, 1},
    {"DALRULE_ENABLESHOWDCLOWSLIDER", 0x00000080, 1},
    {"DALRULE_EDIDPROFILE", 0x00000400, 1},
    {"DALRULE_ALLOWINFPANELVENDORID", 0x00000800, 0},
    {"DALRULE_USERDEVICEPROFILEUPDATE", 0x00001000, 0},
    {"DALRULE_NOTIFYDEVICECHANGE", 0x00100000, 0},
    {"DALRULE_NOCRTANDDFPACTIVESIMULTANEOUSLY", 0x00002000, 0},
    {"DALRULE_USEOLDQUELLARPROPERTYPAGE", 0x00004000, 0},
    {"DALRULE_OVERWRITEPANELVENDORID", 0x00008000, 0},
    {"DALRULE_LARGEPANELSUPPORT", 0x00020000, 0},
    {"DALRULE_GETEXPANSIONMODEFROMBIOS", 0x00040000, 0},
    {"DALRULE_OTHEREXPANSIONMODEDEFAULT", 0x00080000, 0},
    {"DALRULE_SHAREDDACDETECTIONWA", 0x00200000, 0},
    {"DALRULE_ALLOWNONDDCCRTALLMODESUPTO1024x768", 0x00400000, 0},
    {"DALRULE_SETDEFAULTMODETO800x600", 0x00800000, 0},
    {"DALRULE_DONOTTURNONTVBYDEFAULT", 0x01000000, 0},
    {"DALRULE_WADSUPPORT", 0x02000000, 0},
    {"DALRULE_RESTRICTLARGEDESKTOPMODESLOWESTDEV", 0x04000000, 0},
    {"DALRULE_ALLOWFINDMODEGOINGBACKWARD", 0x08000000, 0},
    {"DALRULE_DISABLEQUELLARMESSAGES", 0x40000000, 0},
    {"DALRULE_DONOTPRESERVEDISPLAYSINEXTDESKTOP", 0x80000000, 0},
};

// The masks here stop at 0x01000000; the bits above it have no row and stay clear.
constexpr RuleRow kWord4[] = {
    {"DALRULE_APPLYPREVIOUSREFRESHRATE", 0x00000001, 0},
    {"DALRULE_ADDEXTDESKTOPTOPROFILEKEY", 0x00000002, 0},
    {"DALRULE_DEVICETYPEBASEDPROFILEKEY", 0x00000004, 0},
    {"DALRULE_CVALLOCOV480IONLY", 0x00000008, 0},
    {"DALRULE_DISABLEZENTHO", 0x00000010, 0},
    {"DALRULE_UNRESTRICTSXGAPCRTONOWNCRTC", 0x00000020, 0},
    {"DALRULE_SETCRTANDDFPTYPESONPRIMARYCONTROLLER", 0x00000040, 0},
    {"DALRULE_LCDENABLEDONPRIMARYCONTROLLER", 0x00000080, 0},
    {"DALRULE_FORCEMISLABELEDEDIDTO11", 0x00000100, 0},
    {"DALRULE_READFIRSTEEDIDBLOCK", 0x00000200, 1},
    {"DALRULE_DISABLEQUELLARSWITCHATRESUME", 0x00000400, 0},
    {"DALRULE_DONTVALIDATEEDIDWHENFINDINGADDR", 0x00000800, 0},
    {"DALRULE_DYNAMICMODESUPPORT", 0x00001000, 0},
    {"DALRULE_DELETEDYNAMICMODES", 0x00002000, 0},
    {"DALRULE_LCDONPRIMARYCONTROLLERONLY", 0x00004000, 0},
    {"DALRULE_OEMBOOTDEVICEMAPPING", 0x00008000, 0},
    {"DALRULE_USERESTRICTEDNATIVETIMING", 0x00010000, 0},
    {"DALRULE_PROFILEPREFERREDMODEBASEDONEXTDEVICE", 0x00020000, 0},
    {"DALRULE_NOTVANDDVIACTIVESIMULTANEOUSLY", 0x00040000, 0},
    {"DALRULE_AUTOGENERATELARGEDESKTOPMODES", 0x00080000, 0},
    {"DALRULE_ALLOWMONITORRANGELIMITMODES", 0x00100000, 0},
    {"DALRULE_ALLOWMONITORRANGELIMITMODESCRT", 0x00200000, 0},
    {"DALRULE_FORCEMODES", 0x00400000, 0},
    {"DALRULE_RESTRICTDTMODESWITHMINMAXBCD", 0x00800000, 0},
    {"DALRULE_ALTERNATIVECVTVDETECTION", 0x01000000, 0},
};

// Carries the row count beside the pointer because the five arrays differ in length.
struct RuleTable {
  const RuleRow* rows;
  ULONG count;
};
// The index in this array is the index into aulRules, so the order of the tables decides which
// word each rule lands in.
constexpr RuleTable kTables[DAL_RULE_WORDS] = {
    {kWord0, std::size(kWord0)}, {kWord1, std::size(kWord1)}, {kWord2, std::size(kWord2)},
    {kWord3, std::size(kWord3)}, {kWord4, std::size(kWord4)},
};
// Stops the build when a row is added or dropped without DAL_RULE_ROWS being changed with it.
static_assert(std::size(kWord0) + std::size(kWord1) + std::size(kWord2) + std::size(kWord3) + std::size(kWord4) ==
              DAL_RULE_ROWS);

// Reply of the rule query.
struct RuleReply {
  // Set to 324 even when the rule number turns out to be unknown.
  ULONG ulSize;
  // The one input field: the caller puts the rule number here, counted from 1 across all the
  // tables.
  ULONG ulNumber;
  ULONG ulDefault;
  // 1 when the rule is on in the loaded words, otherwise 0; it can differ from ulDefault.
  ULONG ulState;
  ULONG ulMask;
  // Counted from 1, so it is one more than the index into aulRules.
  ULONG ulWord;
  char szName[300];
};
// Callers pass a bare 324-byte buffer, so the layout is fixed: six four-byte words put the name at
// 24, and 24 + 300 = 324.
static_assert(sizeof(RuleReply) == 324 && offsetof(RuleReply, szName) == 24);

// Names each display type once, and so satisfies the same test that vDALReadPrioritySequence puts
// to a stored sequence.
constexpr ULONG kDefaultPriority[DAL_MAX_DISPLAYS] = {DAL_DISPLAY_LCD, DAL_DISPLAY_DFP, DAL_DISPLAY_DFPEXTTMDS,
                                                      DAL_DISPLAY_CRT, DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_TV,
                                                      DAL_DISPLAY_CV};

// Bounds the reader's loop: ten parts of 1,024 bytes let it return at most 10,240 bytes for one
// value.
constexpr ULONG kMultiPartMax = 10;
constexpr ULONG kMultiPartBytes = 1024;
// Bytes 2-3 hold the header word, 4-63 fifteen fields of four BCD bytes, and 66-67 the checksum;
// the other four bytes are not looked at.
constexpr ULONG kOverrideBytes = 68;

// Reads into a local first because bDALReadExact clears its buffer on failure; this way the
// caller's value stays as it was when the read fails.
bool ReadDword(DAL_INSTANCE* inst, PCSTR name, ULONG* value) {
  ULONG v = 0;
  if (!bDALReadExact(inst, name, &v, sizeof v)) return false;
  *value = v;
  return true;
}

bool WriteDword(DAL_INSTANCE* inst, PCSTR name, ULONG value) {
  return bMPWriteRegistryValue(inst->pvMiniport, name, &value, sizeof value) != FALSE;
}

// Two BCD digits of a byte. A nibble above 9 is weighed like a digit (the byte 0x1A counts 1 x 10 + 10):
// values the configuration tool wrote that way keep the meaning they had.
ULONG BcdByte(UCHAR b) { return (b >> 4) * 10u + (b & 0xFu); }

// One BCD field of 2 bytes, four digits, thousands first.
ULONG DecodeBcd16(const UCHAR* b) { return BcdByte(b[0]) * 100 + BcdByte(b[1]); }

// Assembles the word byte by byte, so the result does not depend on the processor's byte order:
// 0x12, 0x34 gives 0x1234.
USHORT BigEndian16(const UCHAR* b) { return static_cast<USHORT>(b[0] << 8 | b[1]); }

// Bit 7 of the type is ignored. A mask with two type bits matches no case and yields nullptr, so
// callers must pass a single type.
PCSTR TypeSuffix(ULONG type) {
  switch (type & 0x7F) {
    // These suffixes become part of stored value names; changing one would cut the layer off from
    // values already in the registry.
    case DAL_DISPLAY_CRT: return "_CRT";
    case DAL_DISPLAY_LCD: return "_LCD";
    case DAL_DISPLAY_TV: return "_TV";
    case DAL_DISPLAY_DFP: return "_DFP";
    case DAL_DISPLAY_CRT2NDDAC: return "_CRT2NDDAC";
    case DAL_DISPLAY_DFPEXTTMDS: return "_DFPEXTTMDS";
    case DAL_DISPLAY_CV: return "_CV";
    default: return nullptr;
  }
}

// Takes the name from controller 0 whichever controller the caller is working on. A nullptr result
// is acceptable to bDALBuildName, which leaves that piece out.
PCSTR ControllerName(DAL_INSTANCE* inst) {
  if (inst->ulControllerCount == 0 || !inst->aControllers[0].pInterface) return nullptr;
  return inst->aControllers[0].pInterface->pszName;
}

}  // namespace

extern "C" {

// ---- value names ----
BOOL bDALBuildName(char* buffer, ULONG capacity, PCSTR first, PCSTR second, PCSTR third) {
  // With no room for even a terminator nothing can be written, so the buffer is left alone.
  if (!buffer || capacity == 0) return FALSE;
  ULONG n = 0;
  for (PCSTR piece : {first, second, third}) {
    // A null piece is skipped, not an end mark: the pieces after it are still appended.
    if (!piece) continue;
    for (; *piece; ++piece) {
      // The + 1 keeps room for the terminator: a capacity of 4 takes three characters, and a
      // fourth fails.
      if (n + 1 >= capacity) {
        // A cut-off name could match some other registry value, so a name that does not fit
        // becomes the empty string.
        buffer[0] = 0;
        return FALSE;
      }
      buffer[n++] = *piece;
    }
  }
  buffer[n] = 0;
  return TRUE;
}

// Joins "DAL", the type's suffix and the tail: a CRT with the tail "DTMCRTBCD" gives
// "DAL_CRTDTMCRTBCD".
BOOL bDALBuildTypeValueName(ULONG type, char* buffer, ULONG capacity, PCSTR tail) {
  PCSTR suffix = TypeSuffix(type);
  // TypeSuffix looks at the low seven bits only, so a type with bits above the low byte has to be
  // turned down here.
  if (type & ~0xFFu) suffix = nullptr;
  if (!suffix) {
    // For an unknown type the buffer still receives plain "DAL", so callers must go by the return
    // value and not by the buffer being empty.
    bDALBuildName(buffer, capacity, "DAL", nullptr, nullptr);
    return FALSE;
  }
  return bDALBuildName(buffer, capacity, "DAL", suffix, tail);
}

// Appends the part number in decimal without leading zeros, so part 0 of "X" is "X0" and part 12
// is "X12".
BOOL bDALBuildPartName(char* buffer, ULONG capacity, PCSTR base, ULONG part) {
  // Four digits and the terminator fill the five-byte arrays exactly; 10000 would run past them.
  if (part > 9999) return FALSE;
  char digits[5];
  int n = 0;
  char rev[5];
  // The digits come out lowest first, 12 as '2' then '1', and are reversed below. Testing at the
  // end of the loop makes 0 produce one digit.
  do {
    rev[n++] = static_cast<char>('0' + part % 10);
    part /= 10;
  } while (part);
  for (int i = 0; i < n; ++i) digits[i] = rev[n - 1 - i];
  digits[n] = 0;
  return bDALBuildName(buffer, capacity, base, digits, nullptr);
}

// Builds "DAL", controller 0's name, "_Index" and the controller number; without a name controller
// 1 gives "DAL_Index1". The number is one character, so this form holds only for indexes up to 9.
BOOL bDALBuildControllerValueName(DAL_INSTANCE* inst, ULONG controller, char* buffer, ULONG capacity) {
  if (!inst || controller >= DAL_MAX_CONTROLLERS) return FALSE;
  const char digit[2] = {static_cast<char>('0' + controller), 0};
  char head[DAL_VALUE_NAME_CHARS];
  // bDALBuildName takes three pieces, so a name of four is built in two steps through head.
  if (!bDALBuildName(head, sizeof head, "DAL", ControllerName(inst), "_Index")) return FALSE;
  return bDALBuildName(buffer, capacity, head, digit, nullptr);
}

// The view number comes before the colour: view 0 gives "DALDriverGammaData_Index0" followed by
// the colour text as passed.
BOOL bDALBuildGammaValueName(ULONG view, PCSTR colour, char* buffer, ULONG capacity) {
  if (view >= DAL_MAX_VIEWS || !colour) return FALSE;
  const char digit[2] = {static_cast<char>('0' + view), 0};
  char head[DAL_VALUE_NAME_CHARS];
  if (!bDALBuildName(head, sizeof head, "DALDriverGammaData", "_Index", digit)) return FALSE;
  return bDALBuildName(buffer, capacity, head, colour, nullptr);
}

// Succeeds only when the stored value has exactly the requested length. Rejected arguments leave
// the buffer untouched, while a failed or mismatched read clears it.
BOOL bDALReadExact(DAL_INSTANCE* inst, PCSTR name, PVOID buffer, ULONG length) {
  if (!inst || !name || !buffer || length == 0) return FALSE;
  // The length goes in as the buffer's capacity and is compared afterwards as the size actually
  // read, which is how a shorter value is noticed.
  ULONG got = length;
  if (bMPReadRegistryValue(inst->pvMiniport, name, buffer, &got) && got == length) return TRUE;
  std::memset(buffer, 0, length);  // a value of another length leaves no partial data behind
  return FALSE;
}

// ---- rule words ----
void vDALReadRuleWords(DAL_INSTANCE* inst) {
  for (ULONG w = 0; w < DAL_RULE_WORDS; ++w) {
    // Each word is rebuilt from 0, so calling this again drops rules that are no longer set.
    inst->aulRules[w] = 0;
    for (ULONG r = 0; r < kTables[w].count; ++r) {
      const RuleRow& row = kTables[w].rows[r];
      ULONG value = 0;
      // A stored value wins over the default, and only exactly 1 switches a rule on: a stored 0 or
      // 2 turns off a rule whose default is 1. A value of another length counts as missing and
      // gives the default.
      const bool set = ReadDword(inst, row.name, &value) ? value == 1 : row.def == 1;
      if (set) inst->aulRules[w] |= row.mask;
    }
  }
}

// Works in place: the rule number is read from the buffer that receives the reply. For an unknown
// number only the size word is written and the result is FALSE.
BOOL bDALGetRule(DAL_INSTANCE* inst, PVOID reply324) {
  if (!inst || !reply324) return FALSE;
  auto* reply = static_cast<RuleReply*>(reply324);
  // Fetched before any field is written, since request and reply share the memory.
  const ULONG number = reply->ulNumber;
  reply->ulSize = sizeof(RuleReply);
  if (number == 0) return FALSE;
  // Walks the tables with a falling row index. Number 32 gives n = 31; the first table has 31
  // rows, so n becomes 0 and the answer is the first row of the second table, with ulWord 2.
  ULONG n = number - 1;
  for (ULONG w = 0; w < DAL_RULE_WORDS; ++w) {
    if (n >= kTables[w].count) {
      n -= kTables[w].count;
      continue;
    }
    const RuleRow& row = kTables[w].rows[n];
    reply->ulDefault = row.def;
    // Taken from the loaded words and not from the registry, so a value changed since loading does
    // not show here.
    reply->ulState = (inst->aulRules[w] & row.mask) ? 1 : 0;
    reply->ulMask = row.mask;
    reply->ulWord = w + 1;
    std::memset(reply->szName, 0, sizeof reply->szName);
    // Copies at most 299 characters into the cleared field, so the name stays terminated.
    std::strncpy(reply->szName, row.name, sizeof reply->szName - 1);
    return TRUE;
  }
  return FALSE;
}

// ---- persisted connection state and priorities ----
BOOL bDALReadConnectionState(DAL_INSTANCE* inst) {
  // One bit for each registered display: three displays give binary 111. The count must stay below
  // the width of the word for the shift to hold.
  const ULONG registered = (1u << inst->ulDisplayCount) - 1;
  inst->ulConfirmedConnected = 0;
  ULONG value = 0;
  if (ReadDword(inst, "DALLastConnected", &value)) {
    if (value == inst->ulConnected) inst->ulConfirmedConnected = inst->ulConnected;
  } else {
    // No stored value yet: the flag requests a write, which is tried further down in this same
    // call.
    inst->ulSaveFlags |= DAL_SAVE_LAST_CONNECTED;
  }
  if (ReadDword(inst, "DALLastSelected", &value)) {
    inst->ulSelected = value & registered;  // bits of displays that do not exist are dropped
  } else {
    // With nothing stored no display counts as selected, and that 0 is what gets written.
    inst->ulSelected = 0;
    inst->ulSaveFlags |= DAL_SAVE_LAST_SELECTED;
  }
  // The flag is dropped only after a successful write, so a failed one stays marked as pending. A
  // flag that was already set before this call is served here too.
  if ((inst->ulSaveFlags & DAL_SAVE_LAST_SELECTED) && WriteDword(inst, "DALLastSelected", inst->ulSelected))
    inst->ulSaveFlags &= ~DAL_SAVE_LAST_SELECTED;
  if ((inst->ulSaveFlags & DAL_SAVE_LAST_CONNECTED) && WriteDword(inst, "DALLastConnected", inst->ulConnected))
    inst->ulSaveFlags &= ~DAL_SAVE_LAST_CONNECTED;
  if (inst->ulConfirmedConnected == 0) inst->ulConfirmedConnected = inst->ulConnected;
  return TRUE;
}

void vDALReadPrioritySequence(DAL_INSTANCE* inst) {
  ULONG sequence[DAL_MAX_DISPLAYS];
  // A stored sequence of any other size counts as absent.
  bool usable = bDALReadExact(inst, "DALDisplayPrioritySequence", sequence, sizeof sequence) != FALSE;
  // The sequence must rank each of the seven display types once: the priority questions OR whole entries
  // into their answers and count them, and a type left out could never be dropped or preferred.
  ULONG seen = 0;
  for (ULONG i = 0; usable && i < DAL_MAX_DISPLAYS; ++i) {
    // An entry must be non-zero, lie within the known types, have a single bit and not have
    // occurred before. Clearing the lowest bit shows the single-bit case: 0x4 & 0x3 is 0, while
    // 0x6 & 0x5 leaves 0x4 and is refused.
    usable = sequence[i] != 0 && (sequence[i] & ~DAL_DISPLAY_TYPES) == 0 && (sequence[i] & (sequence[i] - 1)) == 0 &&
             !(seen & sequence[i]);
    seen |= sequence[i];
  }
  // One bad entry discards the whole stored sequence; mixing it with defaults could name a type
  // twice.
  if (!usable) std::memcpy(sequence, kDefaultPriority, sizeof sequence);
  std::memcpy(inst->aulPrioritySequence, sequence, sizeof sequence);
}

// The byte count is not needed: when the first part is missing, the reader clears the whole array,
// which then holds no fixes.
void vDALReadManufacturerFixes(DAL_INSTANCE* inst) {
  ulDALReadMultiPartValue(inst->pvMiniport, "DAL_Display_ManufacturerFix", inst->aucManufacturerFixes,
                          sizeof inst->aucManufacturerFixes);
}

// ---- multi-part values ----
// A value longer than one registry value is kept as parts of 1,024 bytes named base + part number. A part
// longer than that is never data: a write that leaves an older, longer value's parts behind puts one such
// part after its own to end the value, since the registry service cannot delete a value.
constexpr ULONG kMultiPartEndBytes = kMultiPartBytes + 1;

// Returns the number of bytes joined. Parts are appended directly one after another, so 1,500
// bytes arrive as part 0 with 1,024 and part 1 with 476.
ULONG ulDALReadMultiPartValue(PVOID miniport, PCSTR base, PVOID buffer, ULONG length) {
  if (!base || !buffer) return 0;
  auto* out = static_cast<UCHAR*>(buffer);
  ULONG total = 0;
  for (ULONG part = 0; part < kMultiPartMax && total < length; ++part) {
    char name[DAL_VALUE_NAME_CHARS];
    if (!bDALBuildPartName(name, sizeof name, base, part)) break;
    // Offers the whole remaining room and not just 1,024 bytes, so that an end mark can show its
    // length and be told from data.
    ULONG got = length - total;
    if (!bMPReadRegistryValue(miniport, name, out + total, &got) || got > length - total || got > kMultiPartBytes) {
      // A part too long for the room left, or the end mark, may have been copied in partly: none of it stays.
      std::memset(out + total, 0, length - total);
      break;
    }
    total += got;
  }
  return total;
}

// Returns the number of bytes stored; anything less than length means a part failed, and the parts
// written before it remain in the registry.
ULONG ulDALWriteMultiPartValue(PVOID miniport, PCSTR base, PCVOID data, ULONG length) {
  // Null data is accepted with length 0: no part is written then, and only the step that ends an
  // older value runs.
  if (!base || (!data && length)) return 0;
  auto* in = static_cast<const UCHAR*>(data);
  ULONG written = 0, part = 0;
  char name[DAL_VALUE_NAME_CHARS];
  for (; written < length; ++part) {
    if (!bDALBuildPartName(name, sizeof name, base, part)) return written;
    // Each part is full except possibly the last.
    const ULONG chunk = length - written < kMultiPartBytes ? length - written : kMultiPartBytes;
    // The cast only meets the parameter type of the registry call, which is handed the caller's
    // constant data.
    if (!bMPWriteRegistryValue(miniport, name, const_cast<UCHAR*>(in + written), chunk)) return written;
    written += chunk;
  }
  // A part left from an earlier, longer value would be read as more of this one: end the value there.
  if (part < kMultiPartMax && bDALBuildPartName(name, sizeof name, base, part)) {
    // One byte larger than the longest data part, because the same buffer serves to look at the
    // old part and to write the end mark.
    UCHAR probe[kMultiPartEndBytes];
    ULONG got = sizeof probe;
    // Only a real leftover part needs ending; a missing part or an existing end mark already stops
    // the reader. If 1,500 bytes replace 3,000, the old part 2 with its 952 bytes is overwritten
    // by 1,025 zeros.
    if (bMPReadRegistryValue(miniport, name, probe, &got) && got <= kMultiPartBytes) {
      std::memset(probe, 0, sizeof probe);
      bMPWriteRegistryValue(miniport, name, probe, sizeof probe);
    }
  }
  return written;
}

// ---- BCD modes ----
void vDALDecodeBcdMode(const DAL_BCD_MODE* bcd, DAL_MODE* mode) {
  *mode = DAL_MODE{0, DecodeBcd16(bcd->aucWidth), DecodeBcd16(bcd->aucHeight), DecodeBcd16(bcd->aucBitsPerPixel),
                   DecodeBcd16(bcd->aucRefresh)};
}

// ---- default mode ----
ULONG ulDALFindDisplayByType(DAL_INSTANCE* inst, ULONG typeMask) {
  // Every bit of typeMask must be present in the display's type, so a mask of two types finds
  // neither one alone. The lowest matching index wins.
  for (ULONG i = 0; i < inst->ulDisplayCount && i < DAL_MAX_DISPLAYS; ++i)
    if ((ulDALDisplayType(&inst->aDisplays[i]) & typeMask) == typeMask) return i;
  return DAL_NO_DISPLAY;
}

// Picks the mode in steps: a stored mode that is in the mode table, then a panel's own size, then
// a CRT size, then the base mode. The result is 0 only for null arguments; otherwise out is filled
// and the result is 1.
ULONG ulDALGetDefaultMode(DAL_INSTANCE* inst, ULONG types, DAL_MODE* out) {
  if (!inst || !out) return 0;
  DAL_BCD_MODE bcd{};
  DAL_MODE registry{};
  bool inTable = false;
  if (bDALReadExact(inst, "DALDefaultModeBCD", &bcd, sizeof bcd)) {
    vDALDecodeBcdMode(&bcd, &registry);
    *out = registry;
    // The stored mode is already in out; it survives only where a branch below returns on inTable,
    // and the others overwrite it.
    inTable = bDALIsModeInTable(inst, &registry) != FALSE;
  }
  const bool large = bDALRule(inst, DALRULE_SETDEFAULTMODETO800x600);
  const ULONG baseW = large ? 800 : 640, baseH = large ? 600 : 480;
  const ULONG baseDepth = bDALRule(inst, DALRULE_SETDEFAULTMODETO32BPP) ? 32 : 16;
  // The fallback for every branch: 640x480 at 16 bits and 60 Hz, with the two rules raising the
  // size to 800x600 and the depth to 32.
  const DAL_MODE base{0, baseW, baseH, baseDepth, 60};

  // The first type in this order that was asked for decides alone, so a request for LCD and CRT
  // together is answered by the LCD.
  constexpr ULONG kPanelOrder[] = {DAL_DISPLAY_LCD, DAL_DISPLAY_DFP, DAL_DISPLAY_DFPEXTTMDS, DAL_DISPLAY_CV};
  for (ULONG type : kPanelOrder) {
    if (!(types & type)) continue;
    const ULONG index = ulDALFindDisplayByType(inst, type);
    if (type == DAL_DISPLAY_CV) {
      // Component video does not look at the stored mode: its own function chooses, and the base
      // mode steps in when that fails or no such display exists.
      if (index == DAL_NO_DISPLAY || !ulDALComponentVideoDefaultMode(inst, index, out)) *out = base;
      return 1;
    }
    // Checked before the display is looked up, so a usable stored mode is returned even if no
    // display of this type is registered.
    if (inTable) return 1;
    if (index == DAL_NO_DISPLAY) {
      *out = base;
      return 1;
    }
    const DAL_DISPLAY& d = inst->aDisplays[index];
    DAL_MODE mode = base;
    // The test uses the whole request and not the type at hand, so an LCD asked for together with
    // a DFP also takes its preferred size under the rule. Both dimensions must be known, or the
    // native size is used.
    if (bDALRule(inst, DALRULE_ALLOWMONITORRANGELIMITMODES) && (types & (DAL_DISPLAY_DFP | DAL_DISPLAY_DFPEXTTMDS)) &&
        d.ulPreferredWidth && d.ulPreferredHeight) {
      mode.ulWidth = d.ulPreferredWidth;
      mode.ulHeight = d.ulPreferredHeight;
    } else {
      mode.ulWidth = d.NativeMode.ulWidth;
      mode.ulHeight = d.NativeMode.ulHeight;
    }
    const ULONG preferred = d.pInterface->ulPreferredRefresh;
    // An unknown rate (0) becomes 60. When the request includes an LCD, rates below 60 are raised,
    // so 50 becomes 60; for a DFP alone 50 stays 50.
    mode.ulRefreshRate = preferred ? ((types & DAL_DISPLAY_LCD) && preferred < 60 ? 60 : preferred) : 60;
    *out = mode;
    return 1;
  }
  if (types & (DAL_DISPLAY_CRT | DAL_DISPLAY_CRT2NDDAC)) {
    if (inTable) return 1;
    // With both CRT types in the request the first-DAC one is looked up, and the second is not
    // tried if it is missing.
    const ULONG index = ulDALFindDisplayByType(inst, (types & DAL_DISPLAY_CRT) ? DAL_DISPLAY_CRT : DAL_DISPLAY_CRT2NDDAC);
    DAL_MODE mode = base;
    // A CRT with a valid EDID gets 1024x768; one without stays at the base size. Depth and the 60
    // Hz rate come from the base mode either way.
    if (index != DAL_NO_DISPLAY && (inst->aDisplays[index].ulFlags & DAL_DISPLAY_F_EDID_VALID)) {
      mode.ulWidth = 1024;
      mode.ulHeight = 768;
    }
    *out = mode;
    return 1;
  }
  *out = base;
  // Reached when the request names no panel, component video or CRT, for example TV alone; a
  // stored mode is not used there.
  return 1;
}

// ---- adapter options ----
void vDALBuildAdapterOptions(DAL_INSTANCE* inst) {
  // Every slot is emptied first, so the early returns below and each unsupported option leave a
  // slot that reads as absent.
  for (DAL_ADAPTER_OPTION& o : inst->aOptions) o = DAL_ADAPTER_OPTION{};
  if (inst->ulControllerCount == 0) return;
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  GCO_INTERFACE* gco = c0.pInterface;
  if (!gco) return;
  PVOID priv = c0.pvPrivate;
  // An option needs its capability bits as well as non-null entry points; either one alone does
  // not fill the slot.
  const ULONG h = gco->ulCapsH, p = gco->ulCapsP;
  const bool dfp = ulDALFindDisplayByType(inst, DAL_DISPLAY_DFP) != DAL_NO_DISPLAY;
  const bool dfpx = ulDALFindDisplayByType(inst, DAL_DISPLAY_DFPEXTTMDS) != DAL_NO_DISPLAY;

  auto setFour = [](DAL_ADAPTER_OPTION& o, const GCO_OPTION_RANGE& four) {
    o.ulCurrent = four.ulCurrent;
    o.ulMinimum = four.ulMinimum;
    o.ulMaximum = four.ulMaximum;
    o.ulStep = four.ulStep;
  };
  // Reduced blanking of the internal (8) and external (0x20) transmitter.
  auto blanking = [&](DAL_ADAPTER_OPTION& o, ULONG id, ULONG mask, PCSTR name, ULONG type) {
    // Nothing else here sets DAL_OPTION_PRESENT, so the loop at the end handles a slot only
    // because its kind value carries that bit.
    o.ulFlags = DAL_OPTION_KIND_BLANKING;
    o.ulId = id;
    o.ulMask = mask;
    o.pszName = name;
    // The entry points have different signatures, so they are kept as plain pointers and must be
    // cast back to the right type before a call.
    o.pfnQuery = reinterpret_cast<PVOID>(gco->GetTmdsOption);
    o.pfnSet = reinterpret_cast<PVOID>(gco->SetTmdsOption);
    // Starts at zero so that the range is defined even if the call fills in nothing; a step of 0
    // then makes bDALOptionValueAllowed refuse every stored value.
    GCO_OPTION_RANGE four{};
    gco->GetTmdsOption(priv, &four, type);
    setFour(o, four);
  };
  if ((h & GCO_H_GET_TMDS_OPTION) && (h & GCO_H_SET_TMDS_OPTION) && gco->GetTmdsOption && gco->SetTmdsOption && dfp)
    blanking(inst->aOptions[0], 1, 1, "TMDSiReducedBlanking", DAL_DISPLAY_DFP);
  if ((h & GCO_H_GET_TMDS_COHERENT) && (h & GCO_H_SET_TMDS_COHERENT) && gco->GetTmdsCoherentMode &&
      gco->SetTmdsCoherentMode && dfp) {
    DAL_ADAPTER_OPTION& o = inst->aOptions[1];
    // The kind depends on a controller capability bit, while id, mask and registry name stay the
    // same in both cases.
    o.ulFlags = (gco->aulControllerCaps[0] & 0x800) ? DAL_OPTION_KIND_BLANKING : DAL_OPTION_KIND_COHERENT;
    o.ulId = 2;
    o.ulMask = 2;
    o.pszName = "TMDSiCoherentMode";
    o.pfnQuery = reinterpret_cast<PVOID>(gco->GetTmdsCoherentMode);
    o.pfnSet = reinterpret_cast<PVOID>(gco->SetTmdsCoherentMode);
    GCO_OPTION_RANGE four{};
    gco->GetTmdsCoherentMode(priv, &four);
    setFour(o, four);
  }
  if ((h & GCO_H_RESERVED460) && (h & GCO_H_RESERVED464) && (h & GCO_H_RESERVED468) && gco->Reserved460 &&
      gco->Reserved464 && gco->Reserved468) {
    GCO_SELECTION_REPLY reply{};
    // A return of 0 means success; with any other result the slot stays empty and the option is
    // not offered.
    if (gco->Reserved460(priv, 0, GCO_SELECTION_SYNC, &reply) == 0) {
      DAL_ADAPTER_OPTION& o = inst->aOptions[2];
      o.ulFlags = DAL_OPTION_KIND_SYNC;
      o.ulId = 3;
      o.ulMask = 4;
      o.pszName = "SyncControllers";
      o.pfnQuery = reinterpret_cast<PVOID>(gco->Reserved460);
      o.pfnSet = reinterpret_cast<PVOID>(gco->Reserved468);
      o.pfnThird = reinterpret_cast<PVOID>(gco->Reserved464);
      // The reply's third and fourth words give the current value and the current selection, its seventh
      // and eighth the record's next two words. Counted from the record's first word those would be the
      // selection again and the maximum; the selection is kept, and the two go to the maximum and the step.
      o.ulCurrent = reply.ulCurrent;
      // For this kind the field is no lower bound: the second pass compares a stored value with it
      // and updates it after a change.
      o.ulMinimum = reply.ulSecond;  // the current selection
      o.ulMaximum = reply.ulRangeFirst;
      o.ulStep = reply.ulRangeSecond;
      o.ulSelector = GCO_SELECTION_SYNC;
    }
  }
  if ((p & GCO_P_GET_EXT_TMDS_OPTION) && (p & GCO_P_SET_EXT_TMDS_OPTION) && gco->GetTmdsOption && gco->SetTmdsOption &&
      dfpx)
    blanking(inst->aOptions[3], 4, 8, "TMDSxReducedBlanking", DAL_DISPLAY_DFPEXTTMDS);

  // The second pass overlays stored choices on what the hardware reported, which is why all the
  // slots must be filled first.
  for (DAL_ADAPTER_OPTION& o : inst->aOptions) {
    if (!(o.ulFlags & DAL_OPTION_PRESENT)) continue;
    char name[DAL_VALUE_NAME_CHARS];
    // The name joins "DAL", the controller's name and the option's name. If it does not fit, the
    // stored value is ignored, but a range option still gets its current value as the one to
    // apply.
    const bool named = bDALBuildName(name, sizeof name, "DAL", gco->pszName, o.pszName) != FALSE;
    ULONG value = 0;
    if (o.ulFlags & DAL_OPTION_SELECTION) {
      if (!(o.ulFlags & DAL_OPTION_REGISTRY_AT_INIT) || !named || !ReadDword(inst, name, &value)) continue;
      // Accepts just 1, 2 or 4: one bit, within the lowest three.
      const bool singleBit = value != 0 && (value & (value - 1)) == 0 && (value & ~7u) == 0;
      // A value equal to the current selection needs no call to the controller.
      if (!singleBit || value == o.ulMinimum) continue;
      // Only two selections are passed on: 1 stays 1, while both 2 and 4 become 2.
      const ULONG mapped = value == 1 ? 1 : 2;
      const GCO_SELECTION_RECORD record{0, o.ulSelector, mapped};
      // The recorded selection changes only after the controller accepts the new one, so on
      // failure it keeps the value that was reported.
      if (gco->Reserved468(priv, 0, &record) == 0) {
        o.ulFlags |= DAL_OPTION_DEFAULT;
        o.ulMinimum = mapped;
      }
      continue;
    }
    // The option counts as being at its default until a stored value passes the range check; a
    // refused value leaves the reported current value to be applied.
    o.ulFlags |= DAL_OPTION_DEFAULT;
    o.ulApply = o.ulCurrent;
    if (named && ReadDword(inst, name, &value) && bDALOptionValueAllowed(&o, value)) {
      o.ulFlags &= ~DAL_OPTION_DEFAULT;
      o.ulApply = value;
    }
    if (!(o.ulFlags & DAL_OPTION_APPLY_AT_INIT) || !o.pfnSet) continue;
    // The id chooses the call because the setters take different arguments: 1 and 4 share one and
    // differ in the display type, 2 has its own.
    if (o.ulId == 1) gco->SetTmdsOption(priv, o.ulApply, DAL_DISPLAY_DFP);
    if (o.ulId == 4) gco->SetTmdsOption(priv, o.ulApply, DAL_DISPLAY_DFPEXTTMDS);
    if (o.ulId == 2) gco->SetTmdsCoherentMode(priv, o.ulApply);
  }
}

BOOL bDALOptionValueAllowed(const DAL_ADAPTER_OPTION* o, ULONG value) {
  // The range and the value are signed: a range may reach below 0, and a value below 0 is on a step when
  // its distance from 0 is a whole number of steps.
  if (!o || o->ulStep == 0) return FALSE;
  // Widened to 64 bits so that the lowest 32-bit value with a step of -1 cannot overflow in the
  // remainder.
  const LONGLONG v = static_cast<LONG>(value), low = static_cast<LONG>(o->ulMinimum), high = static_cast<LONG>(o->ulMaximum);
  const LONGLONG step = static_cast<LONG>(o->ulStep);
  // Steps count from 0 and not from the minimum: with a range of 5 to 20 and a step of 10, the
  // values 10 and 20 pass, but 5 and 15 do not.
  return v >= low && v <= high && v % step == 0 ? TRUE : FALSE;
}

// ---- detailed-timing overrides ----
USHORT usDALInternetChecksum(const USHORT* words, ULONG count) {
  ULONG sum = 0;
  for (ULONG i = 0; i < count; ++i) {
    sum += words[i];
    // Adds the carry back in after each word, which keeps the sum within 16 bits: 0xFFFF + 0x0002
    // = 0x10001 folds to 0x0002, and the inverted result is 0xFFFD.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<USHORT>(~sum & 0xFFFF);
}

// Reads one display's stored timing into parsed, which must have room for 16 words. Neither parsed
// nor the display changes unless the value has the right size and its checksum matches.
BOOL bDALReadTimingOverride(DAL_INSTANCE* inst, ULONG type, ULONG display, USHORT* parsed) {
  if (!inst || !parsed || display >= inst->ulDisplayCount || display >= DAL_MAX_DISPLAYS) return FALSE;
  if (type != DAL_DISPLAY_CRT && type != DAL_DISPLAY_DFP) return FALSE;
  DAL_DISPLAY& d = inst->aDisplays[display];
  char name[DAL_VALUE_NAME_CHARS];
  // The name takes the display's own type while the argument picks only the tail, so a second-DAC
  // CRT reads "DAL_CRT2NDDACDTMCRTBCD".
  if (!bDALBuildTypeValueName(ulDALDisplayType(&d), name, sizeof name,
                              type == DAL_DISPLAY_CRT ? "DTMCRTBCD" : "DTMDFPBCD"))
    return FALSE;
  UCHAR raw[kOverrideBytes];
  if (!bDALReadExact(inst, name, raw, sizeof raw)) return FALSE;
  USHORT record[16];
  record[0] = BigEndian16(raw + 2);
  for (ULONG f = 0; f < 15; ++f) {
    ULONG value = 0;
    // Each field is eight BCD digits, highest pair first: the bytes 00 01 02 80 run through 0, 1
    // and 102 to 10280.
    for (ULONG b = 0; b < 4; ++b) value = value * 100 + BcdByte(raw[4 + 4 * f + b]);
    // Eight digits can exceed a 16-bit word, and only the low 16 bits are kept: 70000 becomes
    // 4464.
    record[1 + f] = static_cast<USHORT>(value % 65536);
  }
  // The checksum covers the sixteen decoded words, header included, and not the raw BCD bytes, so
  // it can only be tested after decoding.
  if (usDALInternetChecksum(record, 16) != BigEndian16(raw + 66)) return FALSE;
  std::memcpy(parsed, record, sizeof record);
  // The header's own-flag bit is kept in a word of its own, not in display flag bit 14: that bit marks
  // the display's monitor record as changed for the pending-setting service, which would then write it.
  d.ulTimingOverrideFlags &= ~DAL_TIMING_OVERRIDE_OWN_FLAG;
  if (record[0] & 1) d.ulTimingOverrideFlags |= DAL_TIMING_OVERRIDE_OWN_FLAG;
  return TRUE;
}

// An override value holds one timing and names no mode: it stands for the one mode its timing shows,
// the active width and height at the rate its clock and totals give, and for no other. Modes name their
// rates in whole hertz, so the rate is matched within a hertz (a 59.94 Hz timing serves 60 Hz, one of
// 72.8 Hz serves 72 Hz); the depth is the mode's own.
BOOL bDALTimingOverrideFitsMode(const GCO_CRTC_TIMING* t, const DAL_MODE* mode) {
  // A mode with no rate cannot be matched, and the upper limit keeps the 64-bit product of rate
  // and frame size below from overflowing.
  if (!t || !mode || !mode->ulRefreshRate || mode->ulRefreshRate > 0xFFFF) return FALSE;
  if (t->usHDisplay != mode->ulWidth || t->usVDisplay != mode->ulHeight) return FALSE;
  // Pixels in one whole frame, blanking included; widened first because the later product with the
  // rate can pass 32 bits.
  const ULONGLONG frame = ULONGLONG{t->usHTotal} * t->usVTotal;
  if (!frame) return FALSE;
  // The stored clock counts units of 10 kHz. A clock of 14850 with totals of 2200 x 1125 gives
  // 148,500,000 on both sides for 60 Hz.
  const ULONGLONG clock = ULONGLONG{t->usPixelClock} * 10000, named = ULONGLONG{mode->ulRefreshRate} * frame;
  // A difference below one frame's pixels is a difference below one hertz, found without a
  // rounding division. The larger is reduced by the smaller because the values are unsigned. A
  // clock of 14835 differs by 150,000 from 60 Hz, well under 2,475,000.
  return (named > clock ? named - clock : clock - named) < frame ? TRUE : FALSE;
}

// The display is matched as well as the kind: a CRT and a second-DAC CRT each read a value of their own.
ULONG ulDALFindTimingOverride(DAL_INSTANCE* inst, ULONG type, ULONG display, const DAL_MODE* mode) {
  // DAL_TIMING_OVERRIDES, one past the last index, means not found, and callers must test for it
  // before indexing. Under the per-mode rule the table is not searched at all.
  if (!inst || !mode || bDALRule(inst, DALRULE_READDETAILEDTIMINGPERMODE)) return DAL_TIMING_OVERRIDES;
  // Only the plain CRT and DFP types have a kind; any other type, the external transmitter
  // included, finds nothing.
  const UCHAR kind = type == DAL_DISPLAY_CRT ? DAL_OVERRIDE_CRT : type == DAL_DISPLAY_DFP ? DAL_OVERRIDE_PANEL : 0;
  if (!kind) return DAL_TIMING_OVERRIDES;
  for (ULONG i = 0; i < DAL_TIMING_OVERRIDES; ++i) {
    const DAL_TIMING_OVERRIDE& e = inst->aTimingOverrides[i];
    // Width, height and rate must all be equal; depth is not compared, so one entry serves a mode
    // at every depth.
    if ((e.ucFlags & kind) && e.ucDisplay == display && e.usWidth == static_cast<USHORT>(mode->ulWidth) &&
        e.usHeight == static_cast<USHORT>(mode->ulHeight) && e.usRefresh == static_cast<USHORT>(mode->ulRefreshRate))
      return i;
  }
  return DAL_TIMING_OVERRIDES;
}

}  // extern "C"
