/*
 * Loads a PKCS#11 module with dlopen, reads its token slots, runs sessions for login, object
 * search and signing, and polls for inserted and removed tokens. TPkcs11Library::Open must succeed
 * before anything else: sessions and the monitor take the library as a shared_ptr and call its
 * function list, which Close clears. Initialisation is counted per function list in gModuleUsers.
 * C_Initialize runs for the first library object that opens a module, and C_Finalize for the last
 * one that closes it. TSlotMonitor compares PresentSlotIds on its own thread and hands each change
 * to the caller's poster.
 */
#include "sftp/Pkcs11.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace ferrodisk::sftp {

namespace {

// Modules are process-wide: C_Initialize once per function list, C_Finalize with the last user.
std::mutex gModulesLock;
// Counts the open library objects per function list; an entry exists only while its count is above
// zero.
std::map<CK_FUNCTION_LIST*, int> gModuleUsers;  // guarded by gModulesLock

std::string Trimmed(const unsigned char* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  // The count 2 makes the embedded NUL part of the set, so both blank and NUL padding of the
  // fixed-width token fields are cut; a field of only padding gives an empty string.
  const auto end = s.find_last_not_of(" \0", std::string::npos, 2);
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace

std::string Pkcs11ResultName(CK_RV rv) {
  static const std::map<CK_RV, const char*> kNames = {
      {CKR_OK, "CKR_OK"},
      {CKR_CANCEL, "CKR_CANCEL"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
  if (const auto it = kNames.find(rv); it != kNames.end()) return it->second;
  char buf[32];
  // Codes without a name print as eight hex digits, so 0x1234 gives "CKR_0x00001234".
  std::snprintf(buf, sizeof buf, "CKR_0x%08lX", static_cast<unsigned long>(rv));
  return buf;
}

std::string TTokenSlot::Description() const {
  return Label + " (" + Model + ", s/n: " + Serial + ", " + Manufacturer + ")";
}

std::string TTokenKey::IdHex() const {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  // High nibble first: Id {0x0A, 0xFF} gives "0AFF", and an empty Id gives an empty string.
  for (auto b : Id) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

void TPkcs11Library::Check(CK_RV rv, const char* call) {
  if (rv != CKR_OK)
    throw EPkcs11Error(static_cast<int>(rv), std::string(call) + " failed: " + Pkcs11ResultName(rv));
}

TPkcs11Library::~TPkcs11Library() { Close(); }

void TPkcs11Library::Open(const std::string& modulePath) {
  // Releases any module already held, so reopening does not leave a second count for this object.
  Close();
  void* handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    throw EPkcs11Error(-1, e ? e : ("cannot load " + modulePath));
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  if (!getList || getList(&functions) != CKR_OK || !functions) {
    dlclose(handle);
    throw EPkcs11Error(-1, modulePath + " is not a PKCS#11 library (no usable C_GetFunctionList)");
  }
  {
    std::lock_guard<std::mutex> g(gModulesLock);
    // Only the first user of a function list initialises it; CKF_OS_LOCKING_OK lets the module use
    // the system's own locks for calls from several threads.
    if (gModuleUsers[functions]++ == 0) {
      CK_C_INITIALIZE_ARGS args{};
      args.flags = CKF_OS_LOCKING_OK;
      const CK_RV rv = functions->C_Initialize(&args);
      // CKR_CRYPTOKI_ALREADY_INITIALIZED is accepted because other code in the process may have
      // initialised the module. Any other failure undoes the count and the load before Check
      // throws, leaving this object closed.
      if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        gModuleUsers.erase(functions);
        dlclose(handle);
        Check(rv, "C_Initialize");
      }
    }
  }
  // The members are set only after success, so a failed Open leaves IsOpen false.
  FPath = modulePath;
  FHandle = handle;
  FFunctions = functions;
}

void TPkcs11Library::Close() {
  // A null function list makes Close do nothing, so repeated calls and the destructor after a
  // failed Open are harmless.
  if (!FFunctions) return;
  {
    std::lock_guard<std::mutex> g(gModulesLock);
    if (--gModuleUsers[FFunctions] == 0) {
      gModuleUsers.erase(FFunctions);
      FFunctions->C_Finalize(nullptr);
    }
  }
  // dlclose runs outside the lock, after C_Finalize for the last user.
  dlclose(FHandle);
  FFunctions = nullptr;
  FHandle = nullptr;
}

std::vector<CK_SLOT_ID> TPkcs11Library::PresentSlotIds() const {
  std::vector<CK_SLOT_ID> ids;
  for (const auto& s : TokenSlots()) ids.push_back(s.SlotId);
  return ids;
}

std::vector<TTokenSlot> TPkcs11Library::TokenSlots() const {
  if (!FFunctions) throw EPkcs11Error(-1, "The PKCS#11 library is not open");
  CK_ULONG count = 0;
  // The first call with a null buffer only asks for the count. CK_FALSE lists every slot, empty
  // readers too, which is why SlotIndex counts all slots.
  Check(FFunctions->C_GetSlotList(CK_FALSE, nullptr, &count), "C_GetSlotList");
  std::vector<CK_SLOT_ID> all(count);
  if (count) Check(FFunctions->C_GetSlotList(CK_FALSE, all.data(), &count), "C_GetSlotList");
  // The second call may report fewer slots than the first, so the vector is cut to the returned
  // count.
  all.resize(count);
  std::vector<TTokenSlot> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    CK_SLOT_INFO si{};
    // Slots whose info cannot be read, or that hold no token, are skipped without an error.
    if (FFunctions->C_GetSlotInfo(all[i], &si) != CKR_OK || !(si.flags & CKF_TOKEN_PRESENT)) continue;
    CK_TOKEN_INFO ti{};
    if (FFunctions->C_GetTokenInfo(all[i], &ti) != CKR_OK) continue;  // removed meanwhile
    if (!(ti.flags & CKF_TOKEN_INITIALIZED)) continue;
    TTokenSlot s;
    s.SlotId = all[i];
    s.SlotIndex = static_cast<int>(i);
    s.Label = Trimmed(ti.label, sizeof ti.label);
    s.Model = Trimmed(ti.model, sizeof ti.model);
    s.Serial = Trimmed(ti.serialNumber, sizeof ti.serialNumber);
    s.Manufacturer = Trimmed(ti.manufacturerID, sizeof ti.manufacturerID);
    s.LoginRequired = (ti.flags & CKF_LOGIN_REQUIRED) != 0;
    out.push_back(std::move(s));
  }
  return out;
}

TPkcs11Session::TPkcs11Session(std::shared_ptr<TPkcs11Library> library, CK_SLOT_ID slot)
    : FLibrary(std::move(library)) {
  if (!FLibrary || !FLibrary->IsOpen()) throw EPkcs11Error(-1, "The PKCS#11 library is not open");
  // Opened without CKF_RW_SESSION, the session is read-only; if this throws, FSession stays
  // CK_INVALID_HANDLE.
  TPkcs11Library::Check(FLibrary->Functions()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &FSession),
                        "C_OpenSession");
}

TPkcs11Session::~TPkcs11Session() {
  if (FSession == CK_INVALID_HANDLE) return;
  // The return values of logout and close are ignored, as a destructor cannot report them.
  if (FLoggedIn) FLibrary->Functions()->C_Logout(FSession);
  FLibrary->Functions()->C_CloseSession(FSession);
}

void TPkcs11Session::Login(const std::string& pin) {
  // C_Login takes a non-const buffer, so the PIN is copied, and the copy is zeroed right after the
  // call whether it succeeded or not.
  std::string copy = pin;
  const CK_RV rv = FLibrary->Functions()->C_Login(FSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(copy.data()),
                                                  copy.size());
  std::fill(copy.begin(), copy.end(), '\0');
  // An already logged-in session counts as success and is marked logged in, so the destructor will
  // log it out.
  if (rv != CKR_USER_ALREADY_LOGGED_IN) TPkcs11Library::Check(rv, "C_Login");
  FLoggedIn = true;
}

void TPkcs11Session::Logout() {
  if (!FLoggedIn) return;
  FLibrary->Functions()->C_Logout(FSession);
  FLoggedIn = false;
}

std::vector<CK_OBJECT_HANDLE> TPkcs11Session::Find(CK_OBJECT_CLASS cls) {
  CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
  auto* f = FLibrary->Functions();
  TPkcs11Library::Check(f->C_FindObjectsInit(FSession, &tmpl, 1), "C_FindObjectsInit");
  std::vector<CK_OBJECT_HANDLE> out;
  CK_OBJECT_HANDLE batch[32];
  CK_ULONG n = 0;
  CK_RV rv;
  while ((rv = f->C_FindObjects(FSession, batch, 32, &n)) == CKR_OK && n > 0) out.insert(out.end(), batch, batch + n);
  // The search is finalised before Check, so a failed C_FindObjects does not leave an active
  // search on the session.
  f->C_FindObjectsFinal(FSession);
  TPkcs11Library::Check(rv, "C_FindObjects");
  return out;
}

std::vector<std::uint8_t> TPkcs11Session::Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  auto* f = FLibrary->Functions();
  // The first call asks only for the length. Any failure, or an attribute the token will not
  // reveal, yields an empty vector, the same as an empty value.
  if (f->C_GetAttributeValue(FSession, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return {};
  std::vector<std::uint8_t> v(a.ulValueLen);
  a.pValue = v.data();
  if (f->C_GetAttributeValue(FSession, object, &a, 1) != CKR_OK) return {};
  // Cut to the length the second call reports.
  v.resize(a.ulValueLen);
  return v;
}

std::vector<std::uint8_t> TPkcs11Session::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                                               const std::vector<std::uint8_t>& dataIn) {
  auto* f = FLibrary->Functions();
  CK_MECHANISM m{mechanism, nullptr, 0};
  TPkcs11Library::Check(f->C_SignInit(FSession, &m, key), "C_SignInit");
  // C_Sign takes a non-const data pointer, hence the copy.
  std::vector<std::uint8_t> data = dataIn;
  CK_ULONG len = 0;
  // The first C_Sign, with a null buffer, only asks for the signature length; the second signs
  // with the same initialised operation.
  TPkcs11Library::Check(f->C_Sign(FSession, data.data(), data.size(), nullptr, &len), "C_Sign");
  std::vector<std::uint8_t> sig(len);
  TPkcs11Library::Check(f->C_Sign(FSession, data.data(), data.size(), sig.data(), &len), "C_Sign");
  sig.resize(len);
  return sig;
}

TSlotMonitor::TSlotMonitor(std::shared_ptr<TPkcs11Library> library, TPoster post, TSlotEvent onEvent, int intervalMs)
    : FLibrary(std::move(library)),
      FPost(std::move(post)),
      FOnEvent(std::make_shared<const TSlotEvent>(std::move(onEvent))),
      FActive(std::make_shared<std::atomic<bool>>(true)),
      FIntervalMs(intervalMs) {
  // Both callbacks are required; the thread is not started when either is missing.
  if (!FPost || !*FOnEvent) throw std::invalid_argument("TSlotMonitor needs a poster and an event handler");
  // Tokens present at construction fill FKnown, so they are never reported as inserted; a module
  // error here throws from the constructor.
  const auto now = FLibrary->PresentSlotIds();
  FKnown.insert(now.begin(), now.end());
  // Started last, after every member that Run reads is set.
  FThread = std::thread([this] { Run(); });
}

TSlotMonitor::~TSlotMonitor() { Stop(); }

void TSlotMonitor::Stop() {
  // Cleared before the join, so events already queued for the receiving thread are dropped when
  // they run.
  FActive->store(false);
  {
    std::lock_guard<std::mutex> g(FLock);
    // Set under FLock, so the wait predicate in Run cannot miss it between its check and its
    // sleep.
    FStop = true;
  }
  FWake.notify_all();
  // A second Stop finds the thread no longer joinable, so Stop and the destructor may both run.
  if (FThread.joinable()) FThread.join();
}

void TSlotMonitor::Run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(FLock);
      // Returns true only when Stop has set FStop; a timeout yields false and starts one poll
      // round.
      if (FWake.wait_for(g, std::chrono::milliseconds(FIntervalMs), [this] { return FStop; })) return;
    }
    std::vector<CK_SLOT_ID> now;
    try {
      now = FLibrary->PresentSlotIds();
    } catch (const EPkcs11Error&) {
      continue;  // a module hiccup is not a removal
    }
    const std::set<CK_SLOT_ID> current(now.begin(), now.end());
    // The handler may outlive neither the monitor nor its owner: each call checks FActive on
    // the receiving thread, where Stop is normally called too.
    auto deliver = [this](CK_SLOT_ID slot, bool inserted) {
      // The queued call holds shared_ptr copies of the flag and the handler, not this, so it stays
      // valid after the monitor is destroyed.
      FPost([active = FActive, handler = FOnEvent, slot, inserted] {
        if (active->load()) (*handler)(slot, inserted);
      });
    };
    // Inserted slots are those in current but not in FKnown, and removed ones the reverse: FKnown
    // {1,3} with current {1,2} reports 2 inserted, then 3 removed.
    for (CK_SLOT_ID s : current)
      if (!FKnown.count(s)) deliver(s, true);
    for (CK_SLOT_ID s : FKnown)
      if (!current.count(s)) deliver(s, false);
    // FKnown is read and written only by this thread once the constructor has filled it.
    FKnown = current;
  }
}

}  // namespace ferrodisk::sftp
