#import <Foundation/Foundation.h>
#include "Foo.hpp"
#import "Bar.h"

@protocol Saving
- (void)save;
@end

@interface Foo : NSObject <Saving, NSCopying>
- (void)save;
- (void)autosave;
+ (instancetype)makeWith:(int)a and:(int)b;
@end

@implementation Foo
- (void)save {
    [self autosave];
}
- (void)autosave {
}
+ (instancetype)makeWith:(int)a and:(int)b {
    [self save];
    return [[Foo alloc] makeWith:a and:b];
}
@end
