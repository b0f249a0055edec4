#pragma once
// bl::BlVdsBasic: the bottom layer of the disk-service code. Loads the service for a caller, walks the
// software providers, finds or creates the packs disks are moved between, looks objects up by their id and
// waits for asynchronous operations. Stateless: the disk, volume and service managers derive from it and
// call these operations on themselves. Every interface an operation obtains for itself is released before
// it returns; an interface handed out through an out-parameter belongs to the caller.
#include <string>

#include "storage/bl_com_owner.h"
#include "winhost/wh_vds.h"

namespace bl {

class BlVdsBasic {
  public:
    BlVdsBasic() = default;

    // Initialises COM for the thread (multithreaded), loads the service and waits until it is ready.
    // On success *service is set and *com_initialised is true; on a failure after a successful
    // CoInitializeEx, COM is uninitialised again before returning.
    int getIVdsService(winhost::IVdsService** service, bool* com_initialised);
    // Releases the service when set, then uninitialises COM when this caller's initialisation succeeded.
    void releaseIVdsService(winhost::IVdsService* service, bool com_initialised);

    // The operations below hand an object to their caller through its owner, and answer 0 only with the
    // object there; without it they answer a failure (BlObtained).

    // The provider's interface `iid` into the owner, and whether it is the dynamic provider. Built for the
    // software provider's interface (IID_IVdsSwProvider), the one its callers ask for.
    template <typename T>
    int _getProviderByUnk(winhost::IUnknown* unknown, const winhost::GUID& iid, BlComPtr<T>* out,
                          bool* dynamic);

    // A new, empty pack of the basic software provider. No basic provider: a failure (E_FAIL), no pack.
    int createBasicVdsPack(winhost::IVdsService* service, BlComPtr<winhost::IVdsPack>* pack);
    // The first online pack of the dynamic provider, or a new one. No dynamic provider: E_FAIL, no pack.
    int getDynamicVdsPack(winhost::IVdsService* service, BlComPtr<winhost::IVdsPack>* pack);
    int getObjectByService(winhost::IVdsService* service, const winhost::GUID& id,
                           winhost::VDS_OBJECT_TYPE type, BlComPtr<winhost::IUnknown>* object);
    int getPackByDiskGuid(const winhost::GUID& disk_id, winhost::IVdsService* service,
                          BlComPtr<winhost::IVdsPack>* pack);
    int getVolByVolGuid(const winhost::GUID& volume_id, winhost::IVdsService* service,
                        BlComPtr<winhost::IVdsVolume>* volume);
    // Waits for the operation, releases it and the interface its output carries. Returns the wait's
    // failure, else the operation's own failure, else 0; E_FAIL for no operation at all.
    int releaseVdsAsync(winhost::IVdsAsync* async);

    // The interface an asynchronous output carries (create volume, break plex, create LUN, target, portal
    // group, virtual disk), or null.
    static winhost::IUnknown* AsyncOutputInterface(const winhost::VDS_ASYNC_OUTPUT& output);

    // Diagnostics: the sub-systems of a hardware provider and the packs of a software provider, into the
    // owner; failures printed. The result of the last call made (a failure when it gave no list).
    int getHwProviderSubSystems(winhost::IUnknown* provider, BlComPtr<winhost::IEnumVdsObject>* subsystems);
    int querySwProviderPacks(winhost::IUnknown* provider, BlComPtr<winhost::IEnumVdsObject>* packs);

    static std::string convertGuidToString(const winhost::GUID& guid);
    static winhost::GUID convertStringToGuid(const std::string& text);
    static int eraseLeadingSpaces(std::string& text);

  private:
    // Walks the software providers; `visit` gets each provider (the walk releases it afterwards) and
    // returns true to stop. Returns the walk's failure or 0.
    template <typename Visit>
    int walkSwProviders(winhost::IVdsService* service, Visit visit);
};

}  // namespace bl
