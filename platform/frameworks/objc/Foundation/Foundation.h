// Objective-C declarations of the part of Foundation that the Mac skins
// use, spelled as the SDK spells them (classes, selectors, nullability,
// generics), so that the skins type-check here. Declarations only: nothing
// here is ever linked or run. Written from the platform's public
// documentation; the C frameworks underneath are the stand-in's own headers.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

// Gives clang enough of Foundation to check Objective-C++ code: annotation macros and scalar types
// first, then the root class and protocols, the value and collection classes built on them, and
// finally the ownership bridge to CoreFoundation. Literals, subscripts and for-in loops are
// compiled into calls to particular selectors declared here, so respelling one can break code that
// never names it. Annotations clang can check expand to attributes, while availability and Swift
// names expand to nothing.
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define NS_DESIGNATED_INITIALIZER __attribute__((objc_designated_initializer))
// Turns any call into a compile error, which is how classes close off init and new inherited from
// NSObject.
#define NS_UNAVAILABLE __attribute__((unavailable))
// Makes ARC keep the receiver alive while the returned pointer, which points into it, is still in
// use in the calling scope.
#define NS_RETURNS_INNER_POINTER __attribute__((objc_returns_inner_pointer))
#define NS_SWIFT_NAME(name)
#define NS_REFINED_FOR_SWIFT
#define NS_TYPED_EXTENSIBLE_ENUM __attribute__((swift_wrapper(struct)))
// Expands to nothing, so a call that is too new for the deployment target is not diagnosed here.
#define API_AVAILABLE(...)
#define API_UNAVAILABLE(...)
// Written after typedef and followed by braces: typedef NS_ENUM(NSInteger, Foo) { becomes a
// typedef of enum Foo with a fixed underlying type, then enum Foo : NSInteger, whose body is the
// braces.
#define NS_ENUM(type, name)                                                                                  \
    enum name : type name;                                                                                   \
    enum name : type
#define NS_OPTIONS(type, name)                                                                               \
    enum name : type name;                                                                                   \
    enum name : type
#define NS_ERROR_ENUM(domain, name) NS_ENUM(NSInteger, name)
#define FOUNDATION_EXPORT extern "C"

// One byte wide, so converting a wider integer keeps just its low byte: 256 becomes NO. Compare
// with zero before converting.
typedef signed char BOOL;
#define nil nullptr
#define Nil nullptr
#define YES ((BOOL)1)
#define NO ((BOOL)0)
typedef long NSInteger;
typedef unsigned long NSUInteger;
// An array type, so as a parameter it decays to a pointer; that is why getUUIDBytes can fill the
// caller's buffer.
typedef unsigned char uuid_t[16];
// C++ allows a typedef to be repeated only with the same type, so this has to match the system
// headers.
typedef int pid_t;

// Needed because the NSObject protocol mentions NSString before its interface appears.
@class NSString;

NS_ASSUME_NONNULL_BEGIN

@protocol NSObject
- (BOOL)isEqual:(nullable id)object;
- (BOOL)isKindOfClass:(Class)aClass;
- (BOOL)conformsToProtocol:(Protocol*)aProtocol;
- (BOOL)respondsToSelector:(SEL)aSelector;
// Objects that are equal by isEqual must return the same hash, or sets and dictionaries fail to
// find them.
@property(readonly) NSUInteger hash;
@property(readonly, copy) NSString* description;
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject> {
    Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
+ (Class)class;
- (instancetype)init;
@end

@protocol NSCopying
- (id)copyWithZone:(nullable struct _NSZone*)zone;
@end

@protocol NSMutableCopying
- (id)mutableCopyWithZone:(nullable struct _NSZone*)zone;
@end

typedef struct {
    // The compiler generates for-in code against this layout, so field order and sizes must stay
    // as they are.
    unsigned long state;
    id __unsafe_unretained _Nullable* _Nullable itemsPtr;
    // The loop compares the value behind this pointer between elements to detect a collection that
    // was changed during enumeration.
    unsigned long* _Nullable mutationsPtr;
    unsigned long extra[5];
} NSFastEnumerationState;

@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState*)state
                                  objects:(id __unsafe_unretained _Nullable[_Nonnull])buffer
                                    count:(NSUInteger)len;
@end

@interface NSString : NSObject <NSCopying, NSMutableCopying>
+ (nullable instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
// Belongs to the string object; copy the bytes if they must outlive it.
@property(nullable, readonly) const char* UTF8String NS_RETURNS_INNER_POINTER;
@property(readonly) NSUInteger length;
- (BOOL)isEqualToString:(NSString*)aString;
@end

@interface NSNumber : NSObject <NSCopying>
+ (NSNumber*)numberWithInt:(int)value;
+ (NSNumber*)numberWithUnsignedInt:(unsigned int)value;
+ (NSNumber*)numberWithLong:(long)value;
+ (NSNumber*)numberWithUnsignedLong:(unsigned long)value;
+ (NSNumber*)numberWithLongLong:(long long)value;
+ (NSNumber*)numberWithUnsignedLongLong:(unsigned long long)value;
+ (NSNumber*)numberWithInteger:(NSInteger)value;
+ (NSNumber*)numberWithBool:(BOOL)value;
+ (NSNumber*)numberWithDouble:(double)value;
@property(readonly) long long longLongValue;
@property(readonly) NSInteger integerValue;
@end

@interface NSArray<__covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
+ (instancetype)array;
+ (instancetype)arrayWithObjects:(const ObjectType _Nonnull[_Nonnull])objects count:(NSUInteger)count;
// Valid indexes run from 0 to count - 1. The expression array[i] calls objectAtIndexedSubscript.
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
- (ObjectType)objectAtIndexedSubscript:(NSUInteger)index;
@end

@interface NSMutableArray<ObjectType> : NSArray <ObjectType>
- (void)addObject:(ObjectType)anObject;
@end

@interface NSSet<__covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
+ (instancetype)set;
+ (instancetype)setWithArray:(NSArray<ObjectType>*)array;
@property(readonly) NSUInteger count;
- (BOOL)containsObject:(ObjectType)anObject;
@end

@interface NSMutableSet<ObjectType> : NSSet <ObjectType>
- (void)addObject:(ObjectType)object;
@end

@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
+ (instancetype)dictionary;
+ (instancetype)dictionaryWithObjects:(const ObjectType _Nonnull[_Nullable])objects
                              forKeys:(const KeyType<NSCopying> _Nonnull[_Nullable])keys
                                count:(NSUInteger)count;
// The expression dictionary[key] calls objectForKeyedSubscript and gives nil for a key that is not
// there.
@property(readonly) NSUInteger count;
- (nullable ObjectType)objectForKey:(KeyType)aKey;
- (nullable ObjectType)objectForKeyedSubscript:(KeyType)key;
@end

@interface NSUUID : NSObject <NSCopying>
+ (instancetype)UUID;
- (instancetype)init NS_DESIGNATED_INITIALIZER;
- (nullable instancetype)initWithUUIDString:(NSString*)string;
- (instancetype)initWithUUIDBytes:(const uuid_t _Nullable)bytes;
- (void)getUUIDBytes:(uuid_t _Nonnull)uuid;
@property(readonly, copy) NSString* UUIDString;
@end

typedef NSString* NSErrorDomain;

@interface NSError : NSObject <NSCopying>
+ (instancetype)errorWithDomain:(NSErrorDomain)domain
                           code:(NSInteger)code
                       userInfo:(nullable NSDictionary<NSString*, id>*)dict;
@property(readonly, copy) NSErrorDomain domain;
@property(readonly) NSInteger code;
@property(readonly, copy) NSString* localizedDescription;
@end

@interface NSBundle : NSObject
@property(class, readonly, strong) NSBundle* mainBundle;
// Null when the running program has no bundle identifier, as with a plain command-line tool.
@property(nullable, readonly, copy) NSString* bundleIdentifier;
- (nullable id)objectForInfoDictionaryKey:(NSString*)key;
@end

NS_ASSUME_NONNULL_END

// Toll-free bridging between CoreFoundation references and objects under ARC.
static inline id _Nullable CFBridgingRelease(CFTypeRef _Nullable X) {
    // ARC takes over the reference the caller owned, so the caller must not call CFRelease as
    // well. Meant for results of Copy and Create functions.
    return (__bridge_transfer id)X;
}
static inline CFTypeRef _Nullable CFBridgingRetain(id _Nullable X) {
    // The opposite direction: the result carries a reference that ARC no longer tracks and that
    // someone must release, by CFRelease or CFBridgingRelease.
    return (__bridge_retained CFTypeRef)X;
}
