/*
 * Examines an update expression to decide whether an operation can apply it part by part or must
 * first sum its parts, in the output or in a temporary set. classify sorts the expression by how
 * it reads the output, using the node tests and walk, which judge the tree largely by its
 * generated GLSL text. checkOutExprAndCreateUpdateExprAndTmpOut turns that class into an
 * accumulation expression and, where needed, a temporary set. An expression without a Variable is
 * logged along the way.
 */
#include "ct/data/UpdateExpressionUtils.h"

#include "ct/data/SparseSharedImageSet.h"
#include "host/core/Log.h"
#include "host/imagemath/Helpers.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/SharedImageSet.h"

namespace Ostrelan::CT::detail
{
	using ImageMath::internal::GlExprInterface;

	namespace
	{
		template <typename Op>
		bool isNodeOf(const GlExprInterface& node)
		{
			const std::vector<const GlExprInterface*> children = ImageMath::internal::getChildrenNoOpNodes(node);
			if (children.size() != 2)
				return false;
			Op op;
			// Applies the operation to the texts of the two operands and compares the result with
			// the node's own text, so operand order matters.
			return op.glslOperation(children[0]->evalString(false), children[1]->evalString(false)) == node.evalString(false);
		}

		/// Counts the Variables below node; found is set for one reached through products and quotients only
		/// and lying in the divisor of an even number of quotients.
		void walk(const GlExprInterface& node, bool linear, bool denominator, int& count, bool& found)
		{
			const bool divide = isDivideNode(node);
			const std::vector<const GlExprInterface*> children = node.children();
			for (size_t i = 0; i < children.size(); ++i)
			{
				const GlExprInterface& child = *children[i];
				// Being the second child of a quotient flips the side. In a / (b / Variable) it
				// flips twice, which puts the Variable back in the numerator.
				const bool q = denominator != (divide && i == 1);
				if (ImageMath::internal::isVariable(child))
				{
					++count;
					if (linear && !q)
						found = true;
				}
				// Any other kind of node ends the linear chain for everything below it. In a *
				// (Variable + b) the Variable is still counted, but found stays false.
				walk(child, linear && (isMultNode(child) || isDivideNode(child)), q, count, found);
			}
		}

		void warnNoVariable() { Log::log(3, "", "No variable in expression", "", -1); }
	}

	bool updateHoldsVariable(const ImageMath::ExprBase* update)
	{
		// No update means that the result is stored as it is, so nothing is lost.
		if (!update || containsVariable(update->glExprInterface()))
			return true;
		warnNoVariable();
		return false;
	}

	std::shared_ptr<ImageMath::ExprBase> createAccumulateExpr(SharedImageSet& target, int channels)
	{
		const ImageMath::Array<SharedImageSet> leaf(&target);
		return (leaf + ImageMath::Variable(channels)).sharedPolyWrapper();
	}

	bool isAddNode(const GlExprInterface& node) { return isNodeOf<ImageMath::ImgOps::add>(node); }
	bool isMultNode(const GlExprInterface& node) { return isNodeOf<ImageMath::ImgOps::mult>(node); }
	bool isDivideNode(const GlExprInterface& node) { return isNodeOf<ImageMath::ImgOps::divide>(node); }

	bool containsVariable(const GlExprInterface& node)
	{
		if (ImageMath::internal::isVariable(node))
			return true;
		for (const GlExprInterface* child : node.children())
			if (containsVariable(*child))
				return true;
		return false;
	}

	namespace
	{
		int classify(const ImageMath::ExprBase& update, int channels, const SharedImageSet& out, bool& warned)
		{
			const int updateChannels = update.imgDesc().channels;
			// Tested before the channel comparison, so an expression without channels gives 0 and
			// not 2.
			if (updateChannels == 0)
				return 0;
			if (channels != updateChannels)
				return 2;
			const GlExprInterface& root = update.glExprInterface();
			const GlExprInterface* outputLeaf = nullptr;
			if (!ImageMath::internal::containsOutputImage(root, out, &outputLeaf))
				return 0;
			// The wrapper of a type-erased expression passes its tree through; judge the tree itself.
			const GlExprInterface* top = &root;
			for (std::vector<const GlExprInterface*> c = ImageMath::internal::getChildrenNoOpNodes(*top); c.size() == 1 && c[0]->evalString(false) == top->evalString(false);
				 c = ImageMath::internal::getChildrenNoOpNodes(*top))
				top = c[0];
			if (!isAddNode(*top))
				return 2;
			const std::vector<const GlExprInterface*> children = ImageMath::internal::getChildrenNoOpNodes(*top);
			// The output may stand on either side of the sum; y becomes the side that reads it and
			// v the other.
			const bool firstIsOutput = ImageMath::internal::containsOutputImage(*children[0], out);
			const GlExprInterface& y = firstIsOutput ? *children[0] : *children[1];
			const GlExprInterface& v = firstIsOutput ? *children[1] : *children[0];
			// Both sides read the output, as in out + out * Variable, so adding part by part would
			// use already changed values.
			if (ImageMath::internal::containsOutputImage(v, out))
				return 2;
			// The output side must be the bare output image: out * 2 + Variable would double the
			// earlier parts again with each new one.
			if (!outputLeaf || outputLeaf->evalString(false) != y.evalString(false))
				return 2;
			if (ImageMath::internal::isVariable(v))
				return 1;
			if (!isMultNode(v) && !isDivideNode(v))
				return 2;
			int count = 0;
			bool found = false;
			walk(v, true, false, count, found);
			if (count == 0)
			{
				warnNoVariable();
				warned = true;
				return 2;
			}
			// A second Variable, as in out + Variable * Variable, is not additive: the square of a
			// sum differs from the sum of the squares.
			return count == 1 && found ? 1 : 2;
		}
	}

	// Can log the missing-Variable warning as a side effect; whether it did is dropped here.
	int checkOutExpr(const ImageMath::ExprBase& update, int channels, const SharedImageSet& out)
	{
		bool warned = false;
		return classify(update, channels, out, warned);
	}

	std::pair<std::shared_ptr<ImageMath::ExprBase>, std::unique_ptr<SharedImageSet>> checkOutExprAndCreateUpdateExprAndTmpOut(
		const ImageMath::ExprBase* update, SharedImageSet& out, int channels, bool forceTemp, bool* noVariable)
	{
		// Set before the early return, so the caller's flag is defined on every path.
		if (noVariable)
			*noVariable = false;
		auto accumulateInto = [channels](SharedImageSet& target) { return createAccumulateExpr(target, channels); };
		if (!update)
			return {accumulateInto(out), nullptr};

		// The classification below warns on its own for the additive shape; any other update without a
		// Variable gets the same warning here.
		const bool hasVariable = containsVariable(update->glExprInterface());
		if (noVariable)
			*noVariable = !hasVariable;
		bool warned = false;
		const int kind = classify(*update, channels, out, warned);
		// warned keeps the message from appearing twice when classify has already logged it.
		if (!hasVariable && !warned)
			warnNoVariable();
		// The update does not read the output, so the parts can be summed there without disturbing
		// it.
		if (kind == 0)
			return {accumulateInto(out), nullptr};
		if (kind == 1 && !forceTemp)
			return {nullptr, nullptr};
		Log::log(1, "CT.Utils", "Creating temp output.", "", -1);
		// Passing no pixel type keeps that of out. The new images are uninitialised, and the
		// accumulation expression adds to whatever they hold.
		std::unique_ptr<SharedImageSet> temp = cloneContainer(out, std::nullopt, channels);
		auto expr = accumulateInto(*temp);
		// Moving the pointer leaves the set at its address, so the expression built on it still
		// refers to the right set. The caller must keep the two together.
		return {expr, std::move(temp)};
	}
}
