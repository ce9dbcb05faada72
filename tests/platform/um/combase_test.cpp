// The COM base classes as a server module uses them (through the tests' ASIO
// driver): DllGetClassObject, the class factory, object and lock counts for
// DllCanUnloadNow, and aggregation.
#include <windows.h>
#include <asiointerface.h>

#include <gtest/gtest.h>

#include "hosttest.h"
#include "testasiodriver.h"

namespace {

// A class the module does not serve.
const CLSID kOtherClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

class ComBaseTest : public ::testing::Test {
protected:
    qtr5test::TestHost host;
    HMODULE module = NULL;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;

    void SetUp() override {
        module = LoadLibraryW(TEXT(QTR5_TEST_ASIO_DRIVER));
        ASSERT_NE(module, nullptr);
        // The cast goes through void* because GetProcAddress returns a generic function pointer of
        // another signature.
        getClassObject =
            reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        canUnloadNow =
            reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        ASSERT_TRUE(getClassObject && canUnloadNow);
    }
    void TearDown() override {
        // TearDown also runs when SetUp stops at a failed assertion, so the module may be null
        // here.
        if (module) FreeLibrary(module);
    }
    // The caller owns the returned reference and must release it, or the module will keep
    // reporting that it cannot unload.
    IClassFactory* Factory() {
        void* factory = nullptr;
        EXPECT_EQ(getClassObject(CLSID_Qtr5TestAsio, IID_IClassFactory, &factory), S_OK);
        return static_cast<IClassFactory*>(factory);
    }
};

// The last row asks the factory for the driver's own interface. That belongs to the instances, so
// the class object refuses it.
TEST_F(ComBaseTest, ClassObjectOnlyForTheClassAndFactoryInterfaces) {
    struct Case {
        const CLSID* clsid;
        const IID* iid;
        HRESULT result;
    } cases[] = {
        {&kOtherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_Qtr5TestAsio, &IID_IClassFactory, S_OK},
        {&CLSID_Qtr5TestAsio, &IID_IUnknown, S_OK},
        {&CLSID_Qtr5TestAsio, &CLSID_Qtr5TestAsio, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // A non-null start value, so a null after a refusal proves that the call cleared the
        // pointer.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(getClassObject(*c.clsid, *c.iid, &object), c.result);
        if (c.result == S_OK) {
            ASSERT_NE(object, nullptr);
            // Each object handed out is released at once; the unload check at the end depends on
            // it.
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    EXPECT_EQ(getClassObject(CLSID_Qtr5TestAsio, IID_IClassFactory, NULL), E_POINTER);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ComBaseTest, ObjectsFactoriesAndLocksKeepTheModuleLoaded) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);  // the factory is the module's code too
    void* object = nullptr;
    // The class ID also serves as the interface ID, as is usual for ASIO drivers.
    ASSERT_EQ(factory->CreateInstance(NULL, CLSID_Qtr5TestAsio, &object), S_OK);
    auto* driver = static_cast<IASIO*>(object);
    // The count reaches 0 although the driver lives on: an instance holds no reference to its
    // factory. From here the driver alone keeps the module loaded.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    EXPECT_EQ(driver->getDriverVersion(), 1);
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK);

    factory = Factory();
    // The lock outlasts the factory that set it. It is counted for the module, so a different
    // factory can remove it below.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    factory = Factory();
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ComBaseTest, RefusedInterfaceOrPointerLeavesNoObjectBehind) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    void* object = reinterpret_cast<void*>(1);
    // The driver is no class factory, so the instance made for this call has no interface to
    // return and must go again.
    EXPECT_EQ(factory->CreateInstance(NULL, IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->CreateInstance(NULL, CLSID_Qtr5TestAsio, NULL), E_POINTER);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);  // the refused object was destroyed
}

// An outer object that counts the references its inner one forwards.
struct Outer : IUnknown {
    // Stands for the test's own reference. The object lives on the stack, so reaching 0 deletes
    // nothing.
    ULONG references = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
};

TEST_F(ComBaseTest, AggregatedObjectForwardsItsInterfacesToTheOuterObject) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    Outer outer;
    void* object = nullptr;
    // An aggregated object may be created only through IUnknown, because the outer object needs
    // the inner one's own, non-delegating unknown.
    EXPECT_EQ(factory->CreateInstance(&outer, CLSID_Qtr5TestAsio, &object), E_NOINTERFACE);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &object), S_OK);
    auto* inner = static_cast<IUnknown*>(object);  // the non-delegating unknown
    void* asio = nullptr;
    // The inner unknown answers the query itself, but the reference lands on the outer object,
    // taking its count from 1 to 2.
    ASSERT_EQ(inner->QueryInterface(CLSID_Qtr5TestAsio, &asio), S_OK);
    EXPECT_EQ(outer.references, 2u);  // the interface's IUnknown is the outer object's
    auto* driver = static_cast<IASIO*>(asio);
    EXPECT_EQ(driver->getDriverVersion(), 1);
    // Also goes to the outer object, back from 2 to 1. The inner object's own count is untouched,
    // so it still needs the release below.
    driver->Release();
    EXPECT_EQ(outer.references, 1u);
    EXPECT_EQ(inner->Release(), 0u);  // the outer object's reference: the inner object goes
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

}  // namespace
