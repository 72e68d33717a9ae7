#pragma once

#include <memory>
#include <utility>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::ImageMath
{
	class ExprBase;
	namespace internal
	{
		class GlExprInterface;
	}
}

namespace Ostrelan::CT::detail
{
	/// How an update expression reads the output set: 0 not at all (or the expression has no channels),
	/// 1 additively (output + f(Variable), f a chain of products and quotients with the Variable in a
	/// numerator), 2 in any other way or with a channel count other than `channels`.
	int checkOutExpr(const ImageMath::ExprBase& update, int channels, const SharedImageSet& out);

	/// Decides where an operation's result goes and how its parts are summed. Returns the accumulation
	/// expression (target + Variable, the Variable with `channels` channels) and the temporary output:
	/// - no update, or one that does not read out: (out + Variable, none);
	/// - an additive update and forceTemp false: (none, none), the caller applies the update per part;
	/// - otherwise: "Creating temp output." (debug, "CT.Utils"), T = cloneContainer(out, out's pixel type,
	///   channels) and (T + Variable, T).
	/// An update that holds no Variable at all would throw the operation's result away: it is logged as
	/// "No variable in expression" (warning, empty category) and reported through noVariable, so that the
	/// caller can refuse it (Status::Failure) before it writes anything.
	std::pair<std::shared_ptr<ImageMath::ExprBase>, std::unique_ptr<SharedImageSet>> checkOutExprAndCreateUpdateExprAndTmpOut(
		const ImageMath::ExprBase* update, SharedImageSet& out, int channels, bool forceTemp, bool* noVariable = nullptr);

	/// False, after the warning "No variable in expression" (warning, empty category), for an update that
	/// holds no Variable and would therefore discard the operation's result; true otherwise (also for none).
	bool updateHoldsVariable(const ImageMath::ExprBase* update);

	/// The accumulation expression target + Variable (Variable with `channels` channels) over a set.
	std::shared_ptr<ImageMath::ExprBase> createAccumulateExpr(SharedImageSet& target, int channels);

	/// Whether the node is a sum, product or quotient of exactly two operands (no-op wrappers skipped),
	/// judged by its GLSL text.
	bool isAddNode(const ImageMath::internal::GlExprInterface& node);
	bool isMultNode(const ImageMath::internal::GlExprInterface& node);
	bool isDivideNode(const ImageMath::internal::GlExprInterface& node);

	/// Whether some node of the tree is the Variable placeholder.
	bool containsVariable(const ImageMath::internal::GlExprInterface& node);
}
