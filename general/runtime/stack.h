// A stack of untyped members (the token engine's suspended streams). The
// stack owns its cells, never its members.
#pragma once

struct STK_Cell_ {
    STK_Cell_* next;
    void* member;
};

struct STK_ {
    STK_Cell_* top;
};

STK_* Stk_Create();
int Stk_PushMbr(STK_* stack, void* member);  // 0 when out of memory
void* Stk_PopMbr(STK_* stack);  // null for a null or empty stack
void Stk_Delete(STK_* stack);  // frees the cells, not the members
