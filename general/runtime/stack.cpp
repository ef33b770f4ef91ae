/*
 * Keeps pointers in a singly linked list with the newest on top; Stk_Delete empties it through
 * Stk_PopMbr.
 */
#include "general/runtime/stack.h"

#include <cstdlib>

STK_* Stk_Create() { return static_cast<STK_*>(std::calloc(1, sizeof(STK_))); }

int Stk_PushMbr(STK_* stack, void* member) {
    STK_Cell_* cell = static_cast<STK_Cell_*>(std::malloc(sizeof(STK_Cell_)));
    // The stack is not touched before the cell exists, so a failed push leaves it as it was.
    if (!cell) return 0;
    cell->member = member;
    cell->next = stack->top;
    stack->top = cell;
    return 1;
}

void* Stk_PopMbr(STK_* stack) {
    if (!stack || !stack->top) return nullptr;
    STK_Cell_* cell = stack->top;
    void* member = cell->member;
    stack->top = cell->next;
    std::free(cell);
    return member;
}

void Stk_Delete(STK_* stack) {
    if (!stack) return;
    while (stack->top) Stk_PopMbr(stack);
    std::free(stack);
}
