#pragma once
// Internal: the simulator's shared state behind the controller, used by the
// server objects.

#include "wpsim_controller.h"

#include "plat_com_runtime.h"
#include "plat_com_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace NS_WPSIM {

struct QueuedEvent {
    enum Kind { Text, NullText, ServerError } kind = Text;
    std::u16string text;
};

// What a call is to do, taken from the scripts when it starts.
struct CallPlan {
    std::optional<HRESULT> result;
    std::optional<int32_t> outValue;
    uint32_t delayMs = 0;
};

// COM texts are UTF-16: OLECHAR is char16_t with the COM layer's own types
// and wchar_t with Windows' own, 16 bits either way. The simulator keeps its
// texts as std::u16string.
static_assert(sizeof(OLECHAR) == sizeof(char16_t), "COM texts are UTF-16");
inline const char16_t* textUnits(const OLECHAR* text)
{
    return reinterpret_cast<const char16_t*>(text);
}
// A BSTR of the text (null when out of memory).
inline BSTR allocText(const std::u16string& text)
{
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
}

namespace state {

// Takes the plan of one call of `m` (counts the call, uses up `times`).
CallPlan planCall(Method m);
// True when user and password are accepted.
bool acceptLogin(const std::string& user, const std::string& password);
std::vector<Device> devices();
ListAnswer listAnswer();
bool deviceStatus(uint32_t id, uint32_t* status, HRESULT* hr);
std::vector<QueuedEvent> takeEvents();
void countCall(Method m);

void serverCreated();
void serverDestroyed();
void sinkTaken();
void sinkReleased();

// Appends "<ms> <tid> <text>" to the journal.
void journal(const std::string& text);
// Quoted, escaped UTF-8 of a UTF-16 text ("null" for a null pointer).
std::string quote(const char16_t* text);
std::string hr(HRESULT h);

// Starts the control socket when WPSIM_CONTROL names one (once).
void startControlSocket();

} // namespace state
} // namespace NS_WPSIM
