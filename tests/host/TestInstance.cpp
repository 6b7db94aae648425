/*
 * Embeds the plug-in by calling its function table directly, and makes the page's calls into its
 * scriptable object. The constructor prepares the arguments, calls newp and, on success,
 * setwindow. Later calls take the object from scriptableObject(), which asks for it once, and
 * check that the current browser still counts it as live before reading its class. Ending an
 * instance normally drops the page's reference first and then goes through callDestroy, which
 * clears both this object's live flag and the browser's mark for the NPP.
 */
#include "tests/host/TestInstance.h"

#include "tests/host/IdentifierTable.h"
#include "tests/host/TestBrowser.h"
#include "tests/host/VariantArguments.h"

namespace kavex::test {
namespace {

// A call into a scriptable object as the browser makes it: the result starts void, is read, then released.
template <typename Call>
CallResult callObject(NPObject* object, Call call) {
  TestBrowser* browser = TestBrowser::current();
  // isLive is asked before _class is read, since a dead object must not be dereferenced. A null,
  // dead or classless object gives a failed call with a default value.
  if (browser == nullptr || object == nullptr || !browser->objects().isLive(object) ||
      object->_class == nullptr)
    return {};
  NPVariant result{};
  // A plug-in that fails without writing a result leaves void here, which can be read and released
  // like any other.
  result.type = NPVariantType_Void;
  const bool succeeded = call(*object->_class, result);
  // Read before the release below, which gives up the string memory or object reference the
  // variant carries.
  CallResult answer{succeeded, ScriptValue::fromVariant(result, true)};
  browser->releaseVariantValue(&result);
  return answer;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const CallResult& result) {
  return out << (result.succeeded ? "succeeded: " : "failed: ") << result.value;
}

TestInstance::TestInstance(TestBrowser& browser, InstanceOptions options)
    : browser_(browser), mimeType_(std::move(options.mimeType)) {
  for (auto& [name, value] : options.attributes) {
    attributeTexts_.push_back(std::move(name));
    attributeTexts_.push_back(std::move(value));
  }
  // A second loop, because attributeTexts_ may move its strings while it grows, and pointers taken
  // earlier would dangle. The three default attributes make six texts: 0, 2 and 4 go to argn_, 1,
  // 3 and 5 to argv_.
  for (std::size_t i = 0; i < attributeTexts_.size(); i += 2) {
    argn_.push_back(attributeTexts_[i].data());
    argv_.push_back(attributeTexts_[i + 1].data());
  }
  const NPPluginFuncs& plugin = browser_.pluginFunctions();
  if (plugin.newp == nullptr) {
    newResult_ = NPERR_INVALID_FUNCTABLE_ERROR;
    return;
  }
  browser_.setInstanceLive(&npp_, true);  // the plug-in calls the browser with it during NPP_New
  // The count is of name and value pairs, so 3 for the default attributes, not 6.
  newResult_ = plugin.newp(mimeType_.data(), &npp_, options.mode, static_cast<std::int16_t>(argn_.size()),
                           argn_.data(), argv_.data(), nullptr);
  live_ = newResult_ == NPERR_NO_ERROR;
  // A refused instance gets neither setwindow nor destroy, and its early live mark is taken back.
  if (!live_) {
    browser_.setInstanceLive(&npp_, false);
    return;
  }
  if (options.setWindow && plugin.setwindow != nullptr) {
    window_.width = 1;
    window_.height = 1;
    window_.clipRect = {0, 0, 1, 1};
    window_.type = NPWindowTypeDrawable;
    plugin.setwindow(&npp_, &window_);
  }
}

// The reset matters after destroyKeepingScriptableObject: the instance is no longer live, but the
// page's reference is still held.
TestInstance::~TestInstance() {
  if (live_) destroy();
  scriptableObject_.reset();
}

NPError TestInstance::destroy() {
  if (!live_) return NPERR_INVALID_INSTANCE_ERROR;
  dropScriptableObject();
  return callDestroy();
}

NPError TestInstance::destroyKeepingScriptableObject() {
  if (!live_) return NPERR_INVALID_INSTANCE_ERROR;
  return callDestroy();
}

// Both live marks are cleared only after the plug-in's destroy returns, so it can still call the
// browser with this NPP while it cleans up. A plug-in without a destroy function counts as having
// succeeded.
NPError TestInstance::callDestroy() {
  NPSavedData* saved = nullptr;
  const NPPluginFuncs& plugin = browser_.pluginFunctions();
  const NPError result = plugin.destroy != nullptr ? plugin.destroy(&npp_, &saved) : NPERR_NO_ERROR;
  live_ = false;
  browser_.setInstanceLive(&npp_, false);
  if (saved != nullptr) {
    // Saved data is the browser's to free, buffer and record both, with NPN_MemFree.
    browser_.freeBrowserMemory(saved->buf);
    // Freed last, because buf is read from this record.
    browser_.freeBrowserMemory(saved);
  }
  return result;
}

ObjectRef TestInstance::requestScriptableObject() {
  NPObject* object = nullptr;
  if (!live_ || getValue(NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR || object == nullptr)
    return {};
  return browser_.options().releasesScriptableObject ? ObjectRef::adopt(object) : ObjectRef::borrow(object);
}

NPObject* TestInstance::scriptableObject() {
  if (!scriptableObjectAsked_ && live_) {
    // Set before asking, so a plug-in that answers with no object is not asked again.
    // dropScriptableObject sets the same flag to keep a later call from fetching a new reference.
    scriptableObjectAsked_ = true;
    scriptableObject_ = requestScriptableObject();
  }
  return scriptableObject_.get();
}

NPError TestInstance::getValue(NPPVariable variable, void* value) {
  const NPPluginFuncs& plugin = browser_.pluginFunctions();
  return plugin.getvalue != nullptr ? plugin.getvalue(&npp_, variable, value) : NPERR_INVALID_FUNCTABLE_ERROR;
}

NPError TestInstance::setValue(NPNVariable variable, void* value) {
  const NPPluginFuncs& plugin = browser_.pluginFunctions();
  return plugin.setvalue != nullptr ? plugin.setvalue(&npp_, variable, value) : NPERR_INVALID_FUNCTABLE_ERROR;
}

bool TestInstance::hasMethod(std::string_view name) {
  return hasMethod(scriptableObject(), name);
}

CallResult TestInstance::invoke(std::string_view name, const std::vector<ScriptValue>& arguments) {
  return invoke(scriptableObject(), name, arguments);
}

CallResult TestInstance::invoke(NPIdentifier name, const NPVariant* args, std::uint32_t argCount) {
  NPObject* object = scriptableObject();
  return callObject(object, [&](NPClass& objectClass, NPVariant& result) {
    // A class without an invoke function counts as a failed call, and the result stays void.
    return objectClass.invoke != nullptr && objectClass.invoke(object, name, args, argCount, &result);
  });
}

bool TestInstance::hasProperty(std::string_view name) {
  NPObject* object = scriptableObject();
  TestBrowser* browser = TestBrowser::current();
  // The same checks as in callObject, repeated because there is no result variant to read or
  // release here.
  if (browser == nullptr || object == nullptr || !browser->objects().isLive(object) ||
      object->_class == nullptr || object->_class->hasProperty == nullptr)
    return false;
  return object->_class->hasProperty(object, IdentifierTable::process().stringIdentifier(name));
}

CallResult TestInstance::getProperty(std::string_view name) {
  const NPIdentifier identifier = IdentifierTable::process().stringIdentifier(name);
  NPObject* object = scriptableObject();
  return callObject(object, [&](NPClass& objectClass, NPVariant& result) {
    return objectClass.getProperty != nullptr && objectClass.getProperty(object, identifier, &result);
  });
}

bool TestInstance::hasMethod(NPObject* object, std::string_view name) {
  TestBrowser* browser = TestBrowser::current();
  if (browser == nullptr || object == nullptr || !browser->objects().isLive(object) ||
      object->_class == nullptr || object->_class->hasMethod == nullptr)
    return false;
  // The identifier comes straight from the process table, not through the browser's functions, so
  // this question does not disturb the lookup counts that tests check.
  return object->_class->hasMethod(object, IdentifierTable::process().stringIdentifier(name));
}

CallResult TestInstance::invoke(NPObject* object, std::string_view name,
                                const std::vector<ScriptValue>& arguments) {
  const NPIdentifier identifier = IdentifierTable::process().stringIdentifier(name);
  // Owns the buffers the string arguments point into, so it has to live until callObject has
  // returned.
  const VariantArguments variants(arguments);
  return callObject(object, [&](NPClass& objectClass, NPVariant& result) {
    return objectClass.invoke != nullptr &&
           objectClass.invoke(object, identifier, variants.data(), variants.count(), &result);
  });
}

}  // namespace kavex::test
