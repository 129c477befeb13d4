// Private requests of clients outside the miniport (IOCTL_MP_MM_REQUEST): the video-port window, the
// port configuration, the value store, and the query family with the transfer test.
#include <cstring>

#include "inc/erec.h"
#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"

namespace {

using namespace mmlib;

constexpr ULONG kInvalid = 0xC000000D;
constexpr ULONG kHeaderBytes = 12;  // {code, answer size, status}
constexpr ULONG kVersionAnswer = 64, kDetectAnswer = 16, kTransferAnswer = 12;


void Answer(PVOID out, ULONG code, ULONG size, ULONG status) {
  const ULONG header[3] = {code, size, status};
  std::memcpy(out, header, sizeof header);
}

// The register-85 rule of the video-port window: on start a value at or above 0x20000000 is parked and
// lowered; on stop the parked value returns.
void vMMApplyWindowRegisterLimit(MM_CONTEXT* mm, bool start) {
  const ULONG family = mm->familyCode;
  const bool applies = family == 44 || family == 45 || family == 46 || (family >= 52 && family <= 55);
  if (!applies || !HasRegisters(mm) || (Reg(mm, 80) & 3) > 1) return;
  MM_LIBRARY_STATE& s = mm->lib;
  if (start) {
    const ULONG value = Reg(mm, 85);
    if (value >= 0x20000000) {
      s.register85Value = value;
      s.register85Saved = 1;
      SetReg(mm, 85, (value & 0x0FFFFFFF) | 0x10000000);
    }
  } else if (s.register85Saved) {
    SetReg(mm, 85, s.register85Value);
    s.register85Saved = 0;
  }
}

ULONG VideoPortWindow(MM_CONTEXT* mm, const MM_PRIVATE_REQUEST& r) {
  if (r.ulInputSize != 32) return MMREQ_REFUSED;
  ULONG in[8];
  std::memcpy(in, r.pvInput, sizeof in);
  if (in[1] != 0) return MMREQ_REFUSED;
  MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  w.flags = in[2];
  w.surfaceCount = in[3];
  w.vbiSurfaceCount = in[4];
  w.parameter[0] = in[5];
  w.parameter[1] = in[6];
  w.lastSurface = in[3] - 1;
  w.lastVbiSurface = in[4] - 1;
  w.modeFlags = in[7];
  vMMApplyWindowRegisterLimit(mm, (in[7] & 1) != 0);
  vMMReevaluateDxSources(mm);
  return 0;
}

}  // namespace

namespace mmlib {

namespace {

// The test's queue request as it is submitted: a queue request writes its id and the state queued over
// the record's mode word, so every submission sets the request and the mode the test runs with again.
void PrepareTransferTest(MM_CONTEXT* mm) {
  MM_TRANSFER_REQUEST& t = mm->lib.transferTestRequest;
  t.request = MMXFER_QUEUE;
  t.mode = MMXFER_MODE_DEFAULT;
  t.addressB = reinterpret_cast<ULONG_PTR>(mm->lib.grants.transferTest);
  t.byteCount = mm->lib.grants.transferTestLength;
}

// Each completion of the test's transfer submits it again while the test runs.
void TransferTestDone(PVOID context, PULONG) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm || !mm->lib.transferTestRunning) return;
  PrepareTransferTest(mm);
  if (ulMMTransfer(mm, &mm->lib.transferTestRequest) != 0 || mm->lib.transferTestRequest.result != 0)
    mm->lib.transferTestRunning = 0;
}

}  // namespace

void vMMTransferTestSetup(MM_CONTEXT* mm) {
  mm->lib.transferTestRunning = 0;
  MM_TRANSFER_REQUEST& r = mm->lib.transferTestRequest;
  r = MM_TRANSFER_REQUEST{};
  r.request = MMXFER_QUEUE;
  r.kind = MMXFER_KIND_FB_TO_SYSTEM;
  r.mode = MMXFER_MODE_DEFAULT;
  r.addressA = 4096;  // frame-buffer offset
  r.completion = TransferTestDone;
  r.context = mm;
}

}  // namespace mmlib

extern "C" {

ULONG ulMMQuery(PVOID context, ULONG subCode, const UCHAR* parameters, ULONG parameterBytes, PVOID answer,
                ULONG answerBytes, PULONG information) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  if (!mm || !answer || !information) return kInvalid;
  MM_LIBRARY_STATE& s = mm->lib;
  switch (subCode) {
    case MMQUERY_GET_VERSION: {
      if (answerBytes < kVersionAnswer) return kInvalid;
      std::memset(answer, 0, kVersionAnswer);
      Answer(answer, subCode, kVersionAnswer, MMQUERY_STATUS_OK);
      std::memcpy(static_cast<UCHAR*>(answer) + kHeaderBytes, MMLIB_VERSION, sizeof MMLIB_VERSION);
      *information = kVersionAnswer;
      return 0;
    }
    case MMQUERY_DETECT_HARDWARE: {
      if (answerBytes < kDetectAnswer || !parameters || parameterBytes < kDetectParameterBytes) return kInvalid;
      ULONG present = 0;
      const BOOL found = bMMDetectHardware(mm, &present, nullptr, nullptr, nullptr, nullptr, parameters);
      std::memset(answer, 0, kDetectAnswer);
      Answer(answer, subCode, kDetectAnswer, found ? MMQUERY_STATUS_OK : MMQUERY_STATUS_FAILED);
      std::memcpy(static_cast<UCHAR*>(answer) + kHeaderBytes, &present, 4);
      *information = kDetectAnswer;
      return 0;
    }
    case MMQUERY_START_TRANSFER: {
      if (answerBytes < kTransferAnswer) return kInvalid;
      // The test keeps the engine busy with the memory granted for it; it runs once at a time and only
      // when the engine takes the transfer.
      MM_TRANSFER_REQUEST& t = s.transferTestRequest;
      if (!s.transferTestRunning && s.grants.transferTest) PrepareTransferTest(mm);
      // Marked running first: the completion that resubmits may come before the submission returns.
      const bool refused = s.transferTestRunning || FeatureOff(mm, MMF_BUS_MASTER) || !s.grants.transferTest;
      if (!refused) s.transferTestRunning = 1;
      if (refused || ulMMTransfer(mm, &t) != 0 || t.result != MMXFER_RESULT_DONE) {
        if (!refused) s.transferTestRunning = 0;
        Answer(answer, subCode, kTransferAnswer, MMQUERY_STATUS_FAILED);
        return kInvalid;
      }
      Answer(answer, subCode, kTransferAnswer, MMQUERY_STATUS_OK);
      *information = kTransferAnswer;
      return 0;
    }
    case MMQUERY_STOP_TRANSFER: {
      if (answerBytes < kTransferAnswer) return kInvalid;
      if (!s.transferTestRunning) {
        Answer(answer, subCode, kTransferAnswer, MMQUERY_STATUS_FAILED);
        return kInvalid;
      }
      s.transferTestRunning = 0;
      Answer(answer, subCode, kTransferAnswer, MMQUERY_STATUS_OK);
      *information = kTransferAnswer;
      return 0;
    }
    default: return kInvalid;
  }
}

ULONG ulMMPrivateRequest(PVOID context, ULONG, PVOID packet) {
  auto* mm = static_cast<MM_CONTEXT*>(context);
  auto* p = static_cast<VIDEO_REQUEST_PACKET*>(packet);
  if (!mm || !p || !p->StatusBlock || !p->InputBuffer || p->InputBufferLength < MM_PRIVATE_REQUEST_SIZE)
    return MMREQ_REFUSED;
  MM_PRIVATE_REQUEST r;
  std::memcpy(&r, p->InputBuffer, sizeof r);
  if ((r.ulInputSize && !r.pvInput) || (r.ulOutputSize && !r.pvOutput)) return MMREQ_REFUSED;
  ULONG_PTR& information = p->StatusBlock->Information;
  MM_LIBRARY_STATE& s = mm->lib;
  switch (r.ulCode) {
    case MMREQ_VIDEOPORT_WINDOW: return VideoPortWindow(mm, r);
    case MMREQ_QUERY_PORT_CONFIG: {
      if (r.ulOutputSize < 4) return MMREQ_REFUSED;
      const ULONG value = FeatureOff(mm, MMF_KERNEL_VPE) ? 0 : s.hardwareTable[2];
      std::memcpy(r.pvOutput, &value, 4);
      information = 4;
      return 0;
    }
    case MMREQ_QUERY: {
      // The sub-code at input +4, the parameters from +12; the answer must fit the output.
      if (r.ulInputSize < 8 || !r.ulOutputSize) return MMREQ_REFUSED;
      ULONG subCode = 0;
      std::memcpy(&subCode, static_cast<UCHAR*>(r.pvInput) + 4, 4);
      const UCHAR* parameters = r.ulInputSize > 12 ? static_cast<UCHAR*>(r.pvInput) + 12 : nullptr;
      const ULONG parameterBytes = r.ulInputSize > 12 ? r.ulInputSize - 12 : 0;
      ULONG info = 0;
      if (ulMMQuery(mm, subCode, parameters, parameterBytes, r.pvOutput, r.ulOutputSize, &info) != 0)
        return MMREQ_REFUSED;
      information = info;
      return 0;
    }
    case MMREQ_GET_VALUE: {
      information = 0;
      if (r.ulInputSize != 8 || r.ulOutputSize != 12) return MMREQ_REFUSED;
      ULONG index = 0;
      std::memcpy(&index, r.pvInput, 4);
      ULONG out[3] = {};
      if (index >= 1 && index <= 3) {
        out[0] = 1;
        out[1] = s.requestValues[index - 1];
      }
      std::memcpy(r.pvOutput, out, sizeof out);
      information = 12;
      return 0;
    }
    case MMREQ_SET_VALUE: {
      information = 0;
      if (r.ulInputSize != 12 || r.ulOutputSize != 8) return MMREQ_REFUSED;
      ULONG in[3];
      std::memcpy(in, r.pvInput, sizeof in);
      ULONG out[2] = {};
      if (in[0] >= 1 && in[0] <= 3) {
        s.requestValues[in[0] - 1] = in[1];
        out[0] = 1;
      }
      std::memcpy(r.pvOutput, out, sizeof out);
      information = 8;
      return 0;
    }
    case MMREQ_RESERVED_F8:
    case MMREQ_RESERVED_F8 + 1: return 0;
    case MMREQ_REGLIST_START:
    case MMREQ_REGLIST_STOP:
    case MMREQ_REGLIST_WRITE_SYNC:
    case MMREQ_REGLIST_STATUS:
    case MMREQ_REGLIST_WRITE:
    case MMREQ_REGLIST_CONFIGURE: {
      // The lists' field interrupt reads the decoder's parity over VIP: a read that timed out there left
      // its error report for a passive-level writer.
      const ULONG result = ulMMRegisterListRequest(mm, r.ulCode, packet);
      vERecFlushPending();
      return result;
    }
    default: return MMREQ_REFUSED;
  }
}

}  // extern "C"
