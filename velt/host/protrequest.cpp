// The pending on-line request. Each request carries a generation and a completion is read only
// by the requester of the same generation, so an answer that comes late (its requester gave up)
// never answers a later request.
#include "host/protrequest.h"

#include <algorithm>

#include "vireo/core/socket.h"

namespace {

const char kNoAnswer[] = "Errore di comunicazione";
const char kLinkLost[] = "Errore di trasmissione";

} // namespace

CProtRequest::CProtRequest() {
    SetClass("CProtRequest");
}

CProtRequest::~CProtRequest() {
    CLock lock(lock_);
    if (!pending_ && !busy_) return;
    pending_ = false;
    busy_ = false;
    completed_ = generation_;
    result_ = -1;
    message_ = kLinkLost;
    done_.Post();
}

uint32_t CProtRequest::Begin(int type, const char* text, const TimbRecord* punch) {
    CLock lock(lock_);
    if (pending_ || busy_) {
        LogNotice("On-line request refused: another one is pending");
        return 0;
    }
    if (++next_ == 0) ++next_;
    generation_ = next_;
    type_ = type;
    text_ = text != nullptr ? text : "";
    if (punch != nullptr) punch_ = *punch;
    result_ = -1;
    message_ = kNoAnswer;
    pending_ = true;
    return generation_;
}

bool CProtRequest::Await(uint32_t generation, int timeoutMs, int& result, std::string& message,
                         const std::function<void()>& watch) {
    CTimer limit(static_cast<uint32_t>(std::max(0, timeoutMs)));
    limit.Start();
    for (;;) {
        {
            CLock lock(lock_);
            if (completed_ == generation) {
                result = result_;
                message = message_;
                return true;
            }
            if (timeoutMs >= 0 && limit.Expired()) {
                // Withdrawn while it waits; one already taken finishes into the void.
                if (pending_ && generation_ == generation) pending_ = false;
                return false;
            }
        }
        // Short steps: the watch ends the wait on time even when no poll comes.
        done_.Wait(100);
        if (watch) watch();
    }
}

bool CProtRequest::Take(Taken& taken) {
    CLock lock(lock_);
    if (!pending_) return false;
    pending_ = false;
    busy_ = true;
    taken.generation = generation_;
    taken.type = type_;
    taken.text = text_;
    taken.punch = punch_;
    taken.message = message_;
    return true;
}

void CProtRequest::Complete(uint32_t generation, int result, const std::string& message) {
    CLock lock(lock_);
    pending_ = false;
    busy_ = false;
    completed_ = generation;
    result_ = result;
    message_ = message;
    done_.Post();
}

bool CProtRequest::Cancel(const std::string& message) {
    CLock lock(lock_);
    if (!pending_) return false;
    pending_ = false;
    completed_ = generation_;
    result_ = -1;
    message_ = message;
    done_.Post();
    return true;
}

uint32_t CProtRequest::GetGeneration() {
    CLock lock(lock_);
    return generation_;
}
